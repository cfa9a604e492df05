#pragma once
// The SIGTERM drain: the first SIGTERM stops admission and lets running jobs and workspace
// requests finish before the daemon exits.
//
// Two things end the process, whichever comes first: the drain on the runtime, once nothing
// runs any more (no job, no workspace task, no submission past its admission, no job exit still
// to be told) or the grace has passed; and the signal thread, which waits for the grace and a
// few seconds more (or a second SIGTERM or Ctrl-C) and then exits by itself, so that a runtime
// held up (every thread blocked, a timer that never fires, a count that never falls) cannot
// keep a stopped daemon alive. Either way the exit records still held are written, each job still
// running is marked as ended by the stop (the next start tells it so, not as a death), and
// worker_runtime.json says "stopped" before the process ends with status 0. Nothing of it waits
// on standard output: the log drops what does not fit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

namespace merovane::agent::serve {

struct ServeShared;

/// How long after the grace the signal thread ends a drain that has not ended by itself: a
/// drain's own end takes at most a quarter second past its grace, well within this. With
/// kExitWritesBound after it, even a stop whose runtime is held ends by its grace and 2 s.
inline constexpr std::chrono::seconds kDrainOverrun{1};
/// How long the exit's own writes (held exit records, the marks of jobs still running, the
/// stopped snapshot, its log lines) may take before the process ends without them: a second
/// SIGTERM ends the process within it.
inline constexpr std::chrono::seconds kExitWritesBound{1};

/// Blocks the stop signals (SIGTERM, and SIGINT and SIGHUP unless they were inherited ignored)
/// in the calling thread, so that threads started afterwards inherit the mask and only the
/// signal thread takes them. The first call decides which they are: call it before any thread.
void block_stop_signals();

/// Starts the OS signal thread and the SIGTERM drain: on the first stop signal (SIGTERM, or
/// SIGINT and SIGHUP from the terminal it was started in, taken alike) the daemon admits
/// nothing more, waits while jobs run or workspace tasks are in flight (at most
/// MEROVANE_EXIT_GRACE_S seconds, default 110) and exits with status 0. A further SIGINT or
/// SIGTERM ends the drain at once; a further SIGHUP is the same hang-up and does not. Logs once
/// which terminal signals it leaves ignored as it inherited them.
tl::expected<void, std::string> start_sigterm_drain(asio::any_io_executor ex,
                                                    std::shared_ptr<ServeShared> shared);

/// The drain's limit: MEROVANE_EXIT_GRACE_S as seconds ("+" allowed), else 110.
std::uint64_t exit_grace_s();

}  // namespace merovane::agent::serve
