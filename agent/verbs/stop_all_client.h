#pragma once
// `pause --now`'s second half: only the running daemon can stop the jobs it runs, so the verb
// connects to the daemon's socket as an ordinary protocol client whose id names this machine
// ("merovaned-pause@<node name>"; the daemon honours stop-all only from a client of its own
// machine), sends one job_stop_all and gives the writer a moment to deliver it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/verbs/local_connection.h"

namespace merovane::agent::verbs {

/// How long the daemon may take to answer the hello before the stop counts as not delivered.
/// Tests shorten it with MEROVANE_STOP_ALL_HANDSHAKE_MS (milliseconds, a positive decimal).
inline constexpr std::chrono::milliseconds kStopAllHandshakeLimit{10000};
/// How long the client lets its writer run after queuing the message; it never reads the answer.
inline constexpr std::chrono::milliseconds kStopAllSendWait{300};

/// The handshake limit after the test override.
std::chrono::milliseconds stop_all_handshake_limit();

/// "merovaned-pause@" and the kernel's node name (invalid UTF-8 replaced).
std::string stop_all_client_id();

/// Runs the client to its end on a single-threaded runtime of its own and prints its outcome:
/// "merovaned: daemon not serving - nothing was running" (standard output) when the socket does
/// not accept; "merovaned: running jobs told to stop (verdicts quarantined)" (standard output)
/// once the message was queued and the wait is over; "merovaned pause: stop not delivered -
/// running jobs go on" (standard error) when the handshake fails or passes `handshake_limit`.
/// How the stop went.
enum class StopAllOutcome {
  kTold,            ///< the running jobs were told to stop
  kIdle,            ///< the daemon was reached and ran no job: nothing to stop
  kNothingRunning,  ///< nothing accepts on the socket, and no daemon runs
  kNotDelivered,    ///< the stop did not reach whatever answers there
  kUnreached,       ///< the daemon runs and was not reached: its jobs go on
};

/// Why a daemon that runs was not reached by a connection that ended as `missed`; none when no
/// daemon runs (whatever answered, or did not, on the socket).
using UnreachedWhy = std::function<std::optional<std::string>(const LocalConnect& missed)>;

/// A daemon that sends no heartbeat after its welcome within `handshake_limit` counts as one the
/// stop did not reach. A daemon `unreached` names is said to run but not to be reached, with why, on standard
/// error, instead of "nothing was running" or "stop not delivered". `daemon`: as for
/// connect_local.
StopAllOutcome run_stop_all_client(const std::filesystem::path& socket, const std::string& reason,
                                   std::chrono::milliseconds handshake_limit,
                                   const UnreachedWhy& unreached = {},
                                   std::optional<pid_t> daemon = std::nullopt);

}  // namespace merovane::agent::verbs
