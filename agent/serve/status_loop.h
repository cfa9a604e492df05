#pragma once
// The status loop: every 5 s the fast host figures (free disk, free memory, load) go into the
// gauges and `worker_runtime.json` is written again.

#include <memory>

#include <asio/awaitable.hpp>

#include "agent/serve/context.h"
#include "agent/serve/status_snapshot.h"

namespace merovane::agent::serve {

/// The status snapshot of this moment, from the shared objects.
WorkerRuntimeSnapshot build_snapshot(const ServeShared& shared);

/// One pass of the status loop: samples free disk, free memory and load into the gauges and
/// rewrites `worker_runtime.json`. Blocking (statvfs, /proc, a file write and rename).
void status_tick(ServeShared& shared);

/// Every 5 s, the first at once: status_tick on the blocking pool.
asio::awaitable<void> status_snapshot_loop(std::shared_ptr<ServeShared> shared);

/// status_tick once more after each change of what runs (the job table's running_changed):
/// the snapshot, which status reads when it cannot reach the daemon, counts a job from its start
/// and its end, not up to a period later. Changes during a pass make one pass after it.
asio::awaitable<void> status_on_jobs_change(std::shared_ptr<ServeShared> shared);

}  // namespace merovane::agent::serve
