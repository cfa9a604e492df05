#pragma once
// The daemon's background loops. Each is an asynchronous task spawned detached by the serve body;
// the periodic ones act at once after start-up and then once a period, a late tick pushing the
// following ones back instead of firing a burst.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "agent/host/host_probe.h"
#include "agent/jobs/job_table.h"
#include "agent/presence/sampler.h"
#include "agent/serve/context.h"
#include "core/paths.h"

namespace merovane::agent::serve {

/// An interval timer: the first tick completes at once, and a tick that comes late delays the
/// following ones instead of firing the missed ones in a burst.
class Interval {
 public:
  Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  /// Completes at the next tick.
  asio::awaitable<void> tick();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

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

/// Starts the presence sampler and gives its receiving end.
tl::expected<presence::PresenceReceiver, std::string> start_presence(
    const core::paths::Paths& paths, const std::optional<std::string>& simulated);

/// Every period (30 s in the daemon): asks the table whether the group that made the worker
/// DEGRADED is gone, and logs when that cleared DEGRADED.
asio::awaitable<void> degraded_clear_watch(std::shared_ptr<jobs::JobTable> jobs,
                                           std::chrono::milliseconds period);

/// Every 600 s: sweeps finished jobs (the 50 newest delivered verdicts for an hour, undelivered
/// ones for a day, stray directories for an hour) off the blocking pool's threads.
asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs);

/// What the band watcher last acted on: jobs start demoted and unfrozen.
struct BandMemory {
  bool budget = true;
  bool suspend = false;
};

/// Sets the scheduling priority of a whole process group; false for a group id below 1 or a
/// failed call.
bool set_group_nice(pid_t pgid, int nice);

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

/// Stores each figure the probe yielded into its cell; a missing one leaves its cell alone.
void store_probe(HostGauges& gauges, const host::HostProbe& probe);

/// Every 600 s: probes the file system and size of `state_dir`, the machine's memory and its
/// usable processors on the blocking pool, into `disk_total`, `merovane_kb`, `mem_total` and
/// `cpu_cores`.
asio::awaitable<void> probe_loop(std::filesystem::path state_dir,
                                 std::shared_ptr<HostGauges> gauges);

}  // namespace merovane::agent::serve
