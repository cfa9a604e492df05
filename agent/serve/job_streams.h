#pragma once
// The tasks that stream one job on one connection: a streamer per lane reading the job's spool
// from an offset, and the sender of its verdict.

#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/conn_jobs.h"
#include "agent/serve/tasks_in_flight.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// The verdict senders of this process from their start until their job's exit has left on its
/// connection (or they were cancelled): the SIGTERM drain waits for them as for running jobs.
TasksInFlight& exits_being_told();

/// Starts the out-lane streamer, the err-lane streamer (unless err.log is empty for good), and the
/// verdict sender of a job from the given offsets; raises its watcher count; records them.
/// `hold` (JobEntry::hold_output, taken before the reply that names the lanes) keeps the job's
/// output from the janitor until the lanes have queued it all.
void start_streams(const asio::any_io_executor& ex, const core::wire::MuxHandle& mux,
                   ConnJobs& conn, std::shared_ptr<jobs::JobEntry> entry,
                   std::shared_ptr<jobs::JobEntry::OutputHold> hold, LanePair lanes,
                   std::uint64_t from_out, std::uint64_t from_err);

}  // namespace merovane::agent::serve
