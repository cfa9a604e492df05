#pragma once
// The band watcher: running jobs follow the presence verdict's budget (nice 19 or 0) and freeze
// (stopped or running groups).

#include <sys/types.h>

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"
#include "agent/presence/sampler.h"

namespace merovane::agent::serve {

/// What the band watcher last acted on: jobs start demoted and unfrozen.
struct BandMemory {
  bool budget = true;
  bool suspend = false;
};

/// Acts on one presence state: copies `budget` and `suspend` into the table's `background` and
/// `cooling`, freezes or thaws every running group on a `suspend` edge, and moves every running
/// group to nice 19 (budget) or 0 on a `budget` edge while not suspended. Priority changes run on
/// the blocking pool, one group after the other.
asio::awaitable<void> band_step(std::shared_ptr<jobs::JobTable> jobs, BandMemory& memory,
                                bool budget, bool suspend);

/// Follows the presence sampler: one band_step per published state; ends when the sampler is
/// gone.
asio::awaitable<void> band_watch(presence::PresenceReceiver presence,
                                 std::shared_ptr<jobs::JobTable> jobs);

}  // namespace merovane::agent::serve
