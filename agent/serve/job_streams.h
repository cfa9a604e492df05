#pragma once
// The tasks that stream one job on one connection: a streamer per lane reading the job's spool
// from an offset, and the sender of its verdict.

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/conn_jobs.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// Starts the out-lane streamer, the err-lane streamer (unless err.log is empty for good), and the
/// verdict sender of a job from the given offsets; raises its watcher count; records them.
void start_streams(const asio::any_io_executor& ex, const core::wire::MuxHandle& mux,
                   ConnJobs& conn, std::shared_ptr<jobs::JobEntry> entry, LanePair lanes,
                   std::uint64_t from_out, std::uint64_t from_err);

}  // namespace merovane::agent::serve
