#pragma once
// The SIGTERM drain: the first SIGTERM stops admission and lets running jobs and workspace
// requests finish before the daemon exits.
//
// Two things end the process, whichever comes first: the drain on the runtime, once nothing
// runs any more or the grace has passed; and the signal thread, which waits for the grace and a
// few seconds more (or a second SIGTERM) and then exits by itself, so that a runtime held up
// (every thread blocked, a timer that never fires, a count that never falls) cannot keep a
// stopped daemon alive. Either way the exit records still held are written and
// worker_runtime.json says "stopped" before the process ends with status 0.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

namespace merovane::agent::serve {

struct ServeShared;

/// How long after the grace the signal thread ends a drain that has not ended by itself.
inline constexpr std::chrono::seconds kDrainOverrun{3};
/// How long the exit's own writes (held exit records, the stopped snapshot, its log line) may
/// take before the process ends without them.
inline constexpr std::chrono::seconds kExitWritesBound{5};

/// Blocks SIGTERM in the calling thread, so that threads started afterwards inherit the mask and
/// only the signal thread takes it.
void block_sigterm();

/// Starts the OS signal thread and the SIGTERM drain: on the first SIGTERM the daemon admits
/// nothing more, waits while jobs run or workspace tasks are in flight (at most
/// MEROVANE_EXIT_GRACE_S seconds, default 110) and exits with status 0.
tl::expected<void, std::string> start_sigterm_drain(asio::any_io_executor ex,
                                                    std::shared_ptr<ServeShared> shared);

/// The drain's limit: MEROVANE_EXIT_GRACE_S as seconds ("+" allowed), else 110.
std::uint64_t exit_grace_s();

}  // namespace merovane::agent::serve
