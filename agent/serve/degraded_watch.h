#pragma once
// The watch that notices when the group that made the worker DEGRADED is gone.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::serve {

/// Every period (30 s in the daemon): asks the table whether the group that made the worker
/// DEGRADED is gone, and logs when that cleared DEGRADED.
asio::awaitable<void> degraded_clear_watch(std::shared_ptr<jobs::JobTable> jobs,
                                           std::chrono::milliseconds period);

}  // namespace merovane::agent::serve
