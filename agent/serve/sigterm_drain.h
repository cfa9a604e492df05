#pragma once
// The SIGTERM drain: the first SIGTERM stops admission and lets running jobs finish before the
// daemon exits.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::serve {

/// Blocks SIGTERM in the calling thread, so that threads started afterwards inherit the mask and
/// only the signal thread takes it.
void block_sigterm();

/// Starts the OS signal thread and the SIGTERM drain: on the first SIGTERM the daemon admits
/// nothing more, waits while jobs run (at most MEROVANE_EXIT_GRACE_S seconds, default 110) and
/// exits with status 0.
tl::expected<void, std::string> start_sigterm_drain(asio::any_io_executor ex,
                                                    std::shared_ptr<jobs::JobTable> jobs);

/// The drain's limit: MEROVANE_EXIT_GRACE_S as seconds ("+" allowed), else 110.
std::uint64_t exit_grace_s();

}  // namespace merovane::agent::serve
