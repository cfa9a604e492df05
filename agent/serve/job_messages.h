#pragma once
// The messages a client gets about a job it streams: job_attached and job_exit, and the refusal
// of a job that finds no lane pair free on its connection.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/jobs/job_table.h"
#include "core/sync/watch.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// Whether a job's verdict is settled: its outcome published, or the channel closed without one.
bool has_outcome(const core::sync::Watch<std::optional<jobs::JobOutcome>>& outcome);

/// (out lane, err lane) of a job on one connection.
using LanePair = std::pair<std::uint8_t, std::uint8_t>;

/// Lane pairs a connection has: lanes 1 to 254 in pairs.
inline constexpr int kLanePairs = 127;

/// What a request that needs lanes does with its job: starts it, or attaches to one that runs
/// already (an attach, or a submission of a known id).
enum class LaneAsk { submit, attach };

/// Why a job gets no lanes on this connection and what to do instead. `freeing`: a job whose
/// exit has gone out and whose pair frees once its output has arrived, so waiting needs nothing
/// else to end.
/// The refusal of a job or a sync in a pool this worker never made, with the way to make one.
std::string pool_not_initialized_text(const std::string& pool);

std::string no_free_lanes_text(std::string_view job_id, LaneAsk ask,
                               const std::optional<std::string>& freeing);

/// `job_attached` for a job on its lanes: the spools' counters of this moment.
proto::control::JobAttached job_attached_for(const jobs::JobEntry& entry, LanePair lanes);

/// `job_exit` for a job and its outcome.
proto::control::JobExit job_exit_for(const jobs::JobEntry& entry, const jobs::JobOutcome& outcome);

/// "exit=N", "signal=N" or "unknown".
std::string exit_status_text(const jobs::JobOutcome& outcome);

}  // namespace merovane::agent::serve
