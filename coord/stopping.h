#pragma once
// How the coordinator stops: whatever it started (a repair's ssh, a relay, a forward) ends
// with it instead of running on under init.

namespace merovane::coord {

/// Ends the process group of every child this process started and has not reaped yet: SIGTERM,
/// a short grace, then SIGKILL. Blocks the calling thread for the grace.
void end_started_children();

/// end_started_children, then standard output and error flushed and `_exit(status)`: destructors
/// are skipped on purpose, the other tasks must not run their ends half-way.
[[noreturn]] void exit_now(int status);

/// Makes SIGTERM and SIGINT end the ssh masters and the children it started before they end the
/// process, which then ends by the same signal as before.
void end_children_on_stop_signals();

}  // namespace merovane::coord
