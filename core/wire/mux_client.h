#pragma once

// A client for the OpenSSH ControlMaster multiplex protocol, spoken over a master's control
// socket: it opens a session that runs one remote command with its standard streams passed to
// the master as descriptors of pipes we own. No `ssh` child is involved, so a session can only
// ride a master that is already up; it never dials the host itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/sys/unique_fd.h"

namespace merovane::core::wire::mux {

/// Message types and the protocol version of the multiplex protocol.
inline constexpr std::uint32_t kHello = 0x00000001;
inline constexpr std::uint32_t kNewSession = 0x10000002;
inline constexpr std::uint32_t kAliveCheck = 0x10000004;
inline constexpr std::uint32_t kOpenForward = 0x10000006;
inline constexpr std::uint32_t kCloseForward = 0x10000007;
inline constexpr std::uint32_t kRemotePort = 0x80000007;
/// The forward kind "remote": a port on the server carried back to an address the client reaches.
inline constexpr std::uint32_t kForwardRemote = 2;
inline constexpr std::uint32_t kOk = 0x80000001;
inline constexpr std::uint32_t kPermissionDenied = 0x80000002;
inline constexpr std::uint32_t kFailure = 0x80000003;
inline constexpr std::uint32_t kExitMessage = 0x80000004;
inline constexpr std::uint32_t kAlive = 0x80000005;
inline constexpr std::uint32_t kSessionOpened = 0x80000006;
inline constexpr std::uint32_t kVersion = 4;
/// The largest packet the client accepts from a master.
inline constexpr std::uint32_t kMaxPacket = 256 * 1024;
/// "No escape character" for a new session.
inline constexpr std::uint32_t kNoEscape = 0xffffffff;

/// Builds the body of one packet (without its length prefix) from big-endian fields.
class PacketWriter {
 public:
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& str(std::string_view s);
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

/// `body` with its 4-byte big-endian length prefix, as it goes on the control socket.
std::string frame(std::string_view body);

/// Reads the fields of one packet body; every read fails (none) past the end.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : rest_(body) {}
  std::optional<std::uint32_t> u32();
  std::optional<std::string> str();
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

/// The body of a new-session request for `command`: no tty, no X11, no agent, not a subsystem,
/// no escape character, no terminal type, no environment.
std::string new_session_body(std::uint32_t request_id, std::string_view command);

/// One session on a master: our ends of the three pipes that carry the remote command's
/// standard streams, and the control connection that holds the session open. Dropping it
/// closes all four, which ends the session; the master itself stays up.
struct Session {
  sys::UniqueFd stdin_write;   ///< write side of the remote standard input
  sys::UniqueFd stdout_read;   ///< read side of the remote standard output
  sys::UniqueFd stderr_read;   ///< read side of the remote standard error
  sys::UniqueFd control;       ///< the connection to the control socket
  std::uint32_t session_id = 0;
};

/// Connects to the master listening on `socket`, exchanges hellos and asks it to run `command`
/// (a remote shell command line) with new pipes as its standard streams. Starts no process.
/// Fails with the whole text of what went wrong (no master listening, the master or the remote
/// side refused, the protocol broke); the texts begin with "mux_client".
asio::awaitable<tl::expected<Session, std::string>> open_session(std::filesystem::path socket,
                                                                 std::string command);

/// A remote forward: `listen_host`:`listen_port` on the server, connections carried to
/// `connect_host`:`connect_port` as this machine reaches them.
struct RemoteForward {
  std::string listen_host;
  std::uint32_t listen_port = 0;
  std::string connect_host;
  std::uint32_t connect_port = 0;
  bool operator==(const RemoteForward&) const = default;
};

/// The body of an open- or close-forward request (`kOpenForward` or `kCloseForward`).
std::string forward_body(std::uint32_t type, std::uint32_t request_id, const RemoteForward& fwd);

/// Asks the master on `socket` to open the remote forward (the master asks the server and answers
/// once the server did). Fails with the master's reason ("mux_client: master failed the forward:
/// ...") or the connection's error.
asio::awaitable<tl::expected<void, std::string>> open_forward(std::filesystem::path socket,
                                                              RemoteForward fwd);
/// Asks the master on `socket` to cancel the remote forward.
asio::awaitable<tl::expected<void, std::string>> close_forward(std::filesystem::path socket,
                                                               RemoteForward fwd);

/// Asks the master on `socket` whether it is alive; returns its process id. Blocks the thread.
tl::expected<std::uint32_t, std::string> alive_check(const std::filesystem::path& socket);

}  // namespace merovane::core::wire::mux
