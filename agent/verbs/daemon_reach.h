#pragma once
// Whether a daemon runs is its home's lock's to say; whether a verb reached it is the
// connection's. A daemon that runs and was not reached is told as such by every verb, with why:
// never as absent, never as reached.
//
//   const DaemonFound daemon = find_daemon(paths);
//   LocalConnect missed;
//   if (ask_local(sock, id, request, judge, limit, &missed) != LocalAnswer::kAnswered &&
//       daemon.runs == true) {
//     say(unreached_why(paths, missed, daemon, limit));   // "... is stopped (SIGSTOP ...)"
//   }

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent/verbs/local_connection.h"
#include "core/paths.h"

namespace merovane::agent::verbs {

/// The daemon of a home as its lock tells it.
struct DaemonFound {
  std::optional<bool> runs;  ///< a process holds the home's lock; none: cannot be told
  std::optional<pid_t> pid;  ///< that process, when the system names it
};

/// Looks at the home's lock (daemon_lock_held) and its holder, taking nothing.
DaemonFound find_daemon(const core::paths::Paths& paths);

/// Why the daemon `daemon` of `paths`, which runs, was not reached, from how the connection
/// `missed` ended: its socket gone or barred, another program listening under its name, the
/// daemon stopped, no answer within `limit`.
std::string unreached_why(const core::paths::Paths& paths, const LocalConnect& missed,
                          const DaemonFound& daemon, std::chrono::milliseconds limit);

/// "running, but cannot be reached - {why}": how every verb names such a daemon.
std::string unreached_words(const std::string& why);

}  // namespace merovane::agent::verbs
