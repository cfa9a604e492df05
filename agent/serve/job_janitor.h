#pragma once
// The sweep of finished jobs.

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::serve {

/// Every 600 s: sweeps finished jobs (the 50 newest delivered verdicts for an hour, undelivered
/// ones for a day, stray directories for an hour) off the blocking pool's threads.
asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs);

}  // namespace merovane::agent::serve
