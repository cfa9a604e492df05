#pragma once
// The local verbs that need the running daemon (`pause --now`, `resume`) reach it as ordinary
// protocol clients over its socket: connect, say hello, and only then ask.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/wire/mux.h"
#include "proto/control/control.h"

namespace merovane::agent::verbs {

/// A welcomed connection to the daemon; dropping it closes the connection.
struct LocalConnection {
  std::shared_ptr<core::wire::ByteStream> stream;
  core::wire::MuxHandle mux;
  core::wire::IncomingChannels incoming;
};

/// How far connect_local came.
enum class LocalReach {
  kWelcomed,     ///< the connection is there
  kNoDaemon,     ///< the socket accepts no connection: no daemon serves this home
  kNoHandshake,  ///< it accepted, but the hello failed or was not answered within the limit
  kNotFollowed,  ///< a link or a file stands in the socket's folder's place: never followed
};

struct LocalConnect {
  LocalReach reach = LocalReach::kNoDaemon;
  std::optional<LocalConnection> connection;  ///< set for kWelcomed
  std::string why;  ///< for kNotFollowed: the text naming the folder
  /// kNoDaemon: the connect's error (ENOENT: no socket there; 0: its folder is missing).
  int connect_error = 0;
  /// The process listening on the socket, as the system tells the one that connects.
  std::optional<pid_t> peer_pid;
  /// The wait was given up because that process is stopped (SIGSTOP, Ctrl-Z): it cannot answer
  /// until it is let go on, so there is no point in waiting out the limit.
  bool peer_stopped = false;
};

/// Whether process `pid` is stopped (by SIGSTOP, Ctrl-Z or a tracer), as the system tells it.
bool process_stopped(pid_t pid);

/// Connects to `socket_path` and says hello as `client_id` (protocol 1, this build's version).
/// A daemon that accepts and never answers is given up after `handshake_limit`, a stopped one
/// at once. The socket's
/// folder (the run folder, which a job can replace) is opened without following a link and the
/// socket reached through it.
/// `daemon`: the process that holds the home's lock, when known; a listener that is another
/// process is given up at once too.
asio::awaitable<LocalConnect> connect_local(std::string socket_path, std::string client_id,
                                            std::chrono::milliseconds handshake_limit,
                                            std::optional<pid_t> daemon = std::nullopt);

/// How a question to the daemon ended.
enum class LocalAnswer {
  kNoDaemon,  ///< nothing accepts on the socket: no daemon serves this home
  kAnswered,  ///< the judge took a message as the answer
  kNoAnswer,  ///< no hello or no answer within the limit, or the connection ended
};

/// Connects to `socket` as `client_id`, sends `request` and hands each control message that
/// comes back (heartbeats come before and after the answer) to `judge` until it returns true.
/// Waits at most `limit` for the hello and again for the answer (a stopped daemon: not at all).
/// Runs its own single-threaded runtime to the end; a runtime that cannot be built counts as no
/// answer. `missed`, when given, gets how far the connection came when there was no answer;
/// `daemon` as for connect_local.
LocalAnswer ask_local(const std::filesystem::path& socket, const std::string& client_id,
                      proto::control::Control request,
                      std::function<bool(const proto::control::Control&)> judge,
                      std::chrono::milliseconds limit, LocalConnect* missed = nullptr,
                      std::optional<pid_t> daemon = std::nullopt);

/// The client id of a local verb: `verb`, "@" and the kernel's node name (invalid UTF-8
/// replaced), the form the daemon takes as one of its own machine.
std::string local_client_id(std::string_view verb);

}  // namespace merovane::agent::verbs
