#pragma once
// The messages a client gets about a job it streams: job_attached and job_exit.

#include <string>
#include <utility>

#include "agent/jobs/job_table.h"
#include "core/sync/watch.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// Whether a job's verdict is settled: its outcome published, or the channel closed without one.
bool has_outcome(const core::sync::Watch<std::optional<jobs::JobOutcome>>& outcome);

/// (out lane, err lane) of a job on one connection.
using LanePair = std::pair<std::uint8_t, std::uint8_t>;

/// `job_attached` for a job on its lanes: the spools' counters of this moment.
proto::control::JobAttached job_attached_for(const jobs::JobEntry& entry, LanePair lanes);

/// `job_exit` for a job and its outcome.
proto::control::JobExit job_exit_for(const jobs::JobEntry& entry, const jobs::JobOutcome& outcome);

/// "exit=N", "signal=N" or "unknown".
std::string exit_status_text(const jobs::JobOutcome& outcome);

}  // namespace merovane::agent::serve
