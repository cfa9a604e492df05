#pragma once
// `pause --now`'s second half: only the running daemon can stop the jobs it runs, so the verb
// connects to the daemon's socket as an ordinary protocol client whose id names this machine
// ("merovaned-pause@<node name>"; the daemon honours stop-all only from a client of its own
// machine), sends one job_stop_all and gives the writer a moment to deliver it.

#include <chrono>
#include <filesystem>
#include <string>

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
/// once the message was queued and the wait is over, or "merovaned: no job was running -
/// nothing to stop" when the daemon's first heartbeat counted none; "merovaned pause: stop not
/// delivered -
/// running jobs go on" (standard error) when the handshake fails or passes `handshake_limit`.
/// True when running jobs were told to stop. A daemon that sends no heartbeat after its welcome
/// within `handshake_limit` counts as one the stop did not reach.
bool run_stop_all_client(const std::filesystem::path& socket, const std::string& reason,
                         std::chrono::milliseconds handshake_limit);

}  // namespace merovane::agent::verbs
