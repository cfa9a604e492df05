#pragma once

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/fs/held_dir.h"

namespace merovane::agent::serve {

/// The audit handle: where `audit.log` lives and who the events of this holder are about. Each
/// holder keeps its own copy; a connection fills `peer` and `air_id` in its copy, and a gated
/// connection its `member`.
struct AuditLog {
  std::filesystem::path path;         ///< `audit.log` in the state directory
  std::optional<std::string> peer;    ///< "uid:pid" of the connection's peer
  std::optional<std::string> air_id;  ///< the hello's air id
  /// The member whose key a gated connection runs: the client id and air id beside it are only
  /// what its hello claimed. Lines of other holders carry no "member" key at all.
  std::optional<std::string> member = std::nullopt;
  /// The state directory held by the daemon: the log, its lock and its previous generation are
  /// named in it, so a state directory renamed away and replaced by a link while the daemon
  /// serves never receives a line. None (verbs, tests): the files are found by `path`.
  core::fs::HeldDir dir = {};
};

/// Files beside `audit.log`: the previous generation and the rotation lock.
std::filesystem::path audit_rotated_path(const std::filesystem::path& log);
std::filesystem::path audit_lock_path(const std::filesystem::path& log);

/// Past this many bytes the next append rotates the log first.
inline constexpr std::uintmax_t kAuditRotateBytes = 8u << 20;

/// The JSON line (with its final newline) of one event.
std::string audit_line(const AuditLog& log, std::string_view event, std::string_view client,
                       std::string_view job, std::string_view detail, std::uint64_t ts);

/// Appends one event. Never fails towards the caller: a line that cannot be written is lost, and
/// the daemon's log says so (once for each kind of failure until a line lands again, which
/// tells how many were lost). What someone left under the name (a link, a FIFO, an empty
/// directory, a hard link of another file) is taken away, once said, and the line goes to a
/// fresh file; a directory holding anything is left and refused. A line a full disk cuts is taken
/// back, and the fragment of an earlier one is ended first. Concurrent writers rotate at most
/// once per crossing of the size limit; the rotation's lock is only tried, so while someone holds
/// it the line goes to the current file and a later one rotates. Blocking (a write): tasks of the
/// runtime use record_audit.
void append_audit_line(const AuditLog& log, std::string_view event, std::string_view client,
                       std::string_view job, std::string_view detail);

/// append_audit_line on the blocking pool; completes once the line is written, so what the task
/// does next (a reply, a stop) comes after the line. The texts are copied before it returns.
asio::awaitable<void> record_audit(const AuditLog& log, std::string_view event,
                                   std::string_view client, std::string_view job,
                                   std::string_view detail);

}  // namespace merovane::agent::serve
