#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::jobs {

/// True when the job's outcome was published (or its channel closed) within `limit`.
asio::awaitable<bool> wait_exit_within(std::shared_ptr<core::sync::Watch<std::optional<JobOutcome>>> outcome,
                                       std::chrono::milliseconds limit);

/// One stop's escalation against the entry's group; started once per job by `stop_job`. Leaves
/// the worker DEGRADED when the group outlives every signal.
asio::awaitable<void> kill_unkillable_group(std::shared_ptr<JobTable> table,
                                            std::shared_ptr<JobEntry> entry, int signal,
                                            std::uint64_t grace_ms);

}  // namespace merovane::agent::jobs
