#pragma once

// The ssh target of one worker and everything the coordinator hands to the OpenSSH client for
// it: option lists, the shared ControlMaster socket path, the command line, and the small host
// tests the dialling code uses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace merovane::core::config {
struct WorkerEntry;
}

namespace merovane::core::wire {

/// The ssh target of one worker. Of the home layout it uses `home` (`known_hosts`,
/// `id_ed25519`) and `run` (the control sockets).
struct Dial {
  /// The destination as given to `ssh`; may carry "user@" and may be an ssh_config alias.
  std::string host;
  /// The worker's id; the target's host key is pinned and checked under this name.
  std::string id;
  /// A jump host; when present the connection goes through it by a ProxyCommand.
  std::optional<std::string> proxy_jump;
  /// The ssh port; when absent `ssh` uses its own default.
  std::optional<std::uint16_t> port;

  /// The dial of a roster row: none when the row has no host; otherwise its host, id, jump host
  /// and port as they are (checked by `refusal` before they reach `ssh`).
  static std::optional<Dial> to_worker(const config::WorkerEntry& row);

  /// A dial to `host` with the id derived from it and neither jump host nor port.
  static Dial direct(std::string_view host);

  /// Why this dial must not reach an `ssh` command line, or none when it may: a host, jump host
  /// or id that begins with "-" or holds white space or control characters could be read by
  /// `ssh` as an option or split into more words.
  std::optional<std::string> refusal() const;

  /// The key that names this dial's ControlMaster: "host|port|proxy_jump|id".
  std::string socket_key() const;
  /// The ControlMaster socket shared by every connection with the same socket key.
  std::filesystem::path control_socket(const paths::Paths& dirs) const;

  /// The `-o` options for batch connections sharing the control socket; `ride` only rides an
  /// existing master and never starts one.
  std::vector<std::string> opts_as(const paths::Paths& dirs, bool ride) const;
  /// `opts_as` with `ride` taken from the environment (`ride_only`).
  std::vector<std::string> master_opts(const paths::Paths& dirs) const;

  /// The argument vector "ssh" -o OPT ... "--" host; the caller appends the remote command.
  std::vector<std::string> ssh_command(const std::vector<std::string>& opts) const;

  /// Asks the master on this dial's control socket to exit ("ssh -O exit"), waiting at most
  /// `limit` for `ssh`; the child is killed when the limit passes. Never fails: a missing `ssh`,
  /// a failed run or no master is nothing to do. Blocks the calling thread.
  void close_master(const paths::Paths& dirs,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  /// Makes sure `id` carries the host-key pin that `host` (or the name the user's ssh
  /// configuration resolves it to) already has in the home's `known_hosts`, on a `port` other
  /// than 22 under "[name]:port" first, as ssh itself looks it up. Never fails; a pin
  /// that cannot be saved is tried again on the next dial. Blocks the calling thread.
  void ensure_alias_pin(const paths::Paths& dirs) const;

  friend bool operator==(const Dial&, const Dial&) = default;
};

/// "cm-" and the first 6 bytes of SHA-256(key) in lowercase hexadecimal, inside `dir`.
std::filesystem::path socket_for(const std::filesystem::path& dir, std::string_view key);

/// The ControlMaster socket shared by every dial through the jump host `proxy_jump`.
std::filesystem::path jump_control_socket(const paths::Paths& dirs, std::string_view proxy_jump);

/// Asks the master on `socket` (whose destination is `host`) to exit, as `Dial::close_master`
/// does. Blocks the calling thread.
void close_master_at(const std::filesystem::path& socket, std::string_view host,
                     std::chrono::milliseconds limit);

/// Quotes `text` for a POSIX shell: every ' becomes '\'' and the whole is put in single quotes.
std::string shell_quote(std::string_view text);

/// The word to put first on a remote command line for `program`: a plain path (letters, digits
/// and "/._+-", optionally after a leading "~/") as it is, so the remote shell may expand "~";
/// anything else quoted by `shell_quote`, so the remote shell runs nothing hidden in it.
std::string remote_program_word(std::string_view program);

/// Why `text` may not stand as an `ssh` destination word (`what` names it in the reason), or none.
std::optional<std::string> ssh_word_refusal(std::string_view what, std::string_view text);

/// True when `MEROVANE_SSH_RIDE_ONLY` is set to a non-empty value.
bool ride_only();

/// The host name the user's ssh configuration resolves `host` to ("ssh -G"), when it differs
/// from the name itself. Blocks the calling thread.
std::optional<std::string> resolved_hostname(std::string_view host);

/// Reads the "hostname " line of "ssh -G" output for `name`; the testable half of
/// `resolved_hostname`.
std::optional<std::string> hostname_from_ssh_g(std::string_view output, std::string_view name);

/// True for "*.local" hosts and private-range IPv4 addresses (10/8, 172.16/12, 192.168/16).
bool is_lan_host(std::string_view host);

/// True when ssh's error output says "no route to host" or "host is down", in any letter case.
bool reads_as_no_route(std::string_view stderr_text);

}  // namespace merovane::core::wire
