/*
 * Samples the host and publishes the daemon's state: status_tick stores disk, memory and load in
 * the shared gauges, then has build_snapshot gather a WorkerRuntimeSnapshot from the shared
 * objects and writes it out. Two coroutines drive that same pass on the blocking pool, one by a
 * timer and one by the job table's notifier. Nothing here keeps their passes from overlapping, so
 * the gauges are atomics and the file write relies on its own lock. A pass that throws a standard
 * exception does not end its loop.
 */
#include "agent/serve/status_loop.h"
#include "agent/serve/log_target.h"

#include "core/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

#include <asio/this_coro.hpp>

#include "agent/host/host_probe.h"
#include "agent/host/meminfo.h"
#include "agent/presence/readers.h"
#include "agent/serve/interval.h"
#include "agent/serve/limits.h"
#include "agent/serve/queued_rows.h"
#include "core/build.h"
#include "core/sync/blocking.h"
#include "core/test_overrides.h"
#include "core/text/clip.h"
#include "proto/msgpack/record.h"

namespace merovane::agent::serve {
namespace {


using namespace std::chrono_literals;

// A value outside the enum falls through to "Absent" after the switch; with no default case the
// compiler can warn when a new kind is added.
std::string_view presence_level(presence::PresenceKind kind) {
  switch (kind) {
    case presence::PresenceKind::kActive: return "Attentive";
    case presence::PresenceKind::kWatching: return "Passive";
    case presence::PresenceKind::kAway: return "Absent";
  }
  return "Absent";
}

// One pass for the blocking pool. (A named callable: g++ 12 mishandles lambdas with captures
// made inside a coroutine.)
struct TickCall {
  // A counted reference, so that the shared objects outlive a pass still running on a pool thread.
  std::shared_ptr<ServeShared> shared;
  void operator()() const { status_tick(*shared); }
};

}  // namespace

WorkerRuntimeSnapshot build_snapshot(const ServeShared& shared) {
  WorkerRuntimeSnapshot s;
  // Taken once, so that claimable, hard gate, presence, reasons and veto below all come from the
  // same reading.
  presence::PresenceState state =
      shared.presence ? shared.presence->get() : presence::initial_presence_state();
  s.claimable = state.verdict.claimable;
  const bool restarting = shared.jobs->restarting.load(std::memory_order_acquire);
  // No client is welcomed before the census is over: until then the daemon is starting, never
  // serving.
  const bool starting = shared.census && !shared.census_over.load();
  // Draining wins over starting: when the restarting flag is set during the census the phase is
  // draining, and starting_since stays empty.
  s.daemon = restarting ? RunPhase::kDraining : starting ? RunPhase::kStarting : RunPhase::kServing;
  if (s.daemon == RunPhase::kStarting) s.starting_since = shared.census_began.load();
  s.degraded = shared.jobs->degraded.load();
  s.state_gone = shared.jobs->state_gone();
  for (jobs::DrainHold& d : shared.jobs->drains()) s.drain.push_back(std::move(d.holder));
  s.hard_gate = state.verdict.hard_gate;
  s.jobs_running = shared.jobs->running_count();
  s.presence = std::string(presence_level(state.verdict.kind));
  s.reasons = state.verdict.reasons;
  if (shared.registry) {
    const std::vector<proto::control::QueuedRow> rows = queued_rows(*shared.registry);
    // Counted before the cut below: with 20 rows waiting, queued_jobs is 20 while the list holds
    // the first 16.
    s.queued_jobs = rows.size();
    // Ids and pool names are the clients' own: only their heads are listed.
    const auto listed = [](const std::string& text) {
      return core::text::needs_clip(text, kListedTextBytes)
                 ? core::text::clip_text(text, kListedTextBytes)
                 : text;
    };
    for (std::size_t i = 0; i < rows.size() && i < kShownQueued; ++i) {
      WorkerRuntimeSnapshot::QueuedJob q;
      q.job = listed(rows[i].job_id);
      q.pool = listed(rows[i].repo);
      q.position = rows[i].position;
      if (rows[i].ahead_job_id) q.ahead = listed(*rows[i].ahead_job_id);
      s.queued.push_back(std::move(q));
    }
  }
  std::time_t t = std::time(nullptr);
  // time() reports failure as -1, which the cast would turn into a huge timestamp; 0 is written
  // instead.
  s.ts = t > 0 ? static_cast<std::uint64_t>(t) : 0;
  s.version = core::build::build_id().semver;
  s.veto = state.veto;
  if (shared.fabric) {
    for (const auto& entry : shared.fabric->entries()) {
      s.fabric_json.push_back(proto::msgpack::to_json(entry));
    }
  }
  return s;
}

// A reading that fails leaves its gauge at the last good value, and the snapshot is written all
// the same.
void status_tick(ServeShared& shared) {
  auto& g = *shared.gauges;
  if (auto kib = host::free_kib(shared.paths.home)) {
    g.disk_free.store(*kib, std::memory_order_relaxed);
    g.disk_free_known.store(true, std::memory_order_relaxed);
  }
  if (auto kb = host::read_meminfo("MemAvailable")) {
    std::uint64_t bytes;
    // Kilobytes become bytes, so 2048 is stored as 2097152; a product beyond 64 bits is capped
    // instead of wrapping round to a small figure.
    if (__builtin_mul_overflow(*kb, 1024u, &bytes)) bytes = UINT64_MAX;
    g.mem_free.store(bytes, std::memory_order_relaxed);
  }
  // The gauge is an integer, so load is kept in thousandths: 1.25 is stored as 1250.
  g.load1.store(static_cast<std::uint64_t>(presence::read_loadavg() * 1000.0),
                std::memory_order_relaxed);
  const WorkerRuntimeSnapshot snapshot = build_snapshot(shared);
  if (snapshot.daemon == RunPhase::kStarting) {
    // Tests wait on this line to know that a status pass came while the census ran.
    static std::atomic<bool> said{false};
    // The exchange lets one pass log the line, even when two run at the same time.
    if (!said.exchange(true)) {
      MV_DEBUG(kTarget, "runtime snapshot says starting until the census is over");
    }
  }
  // Through the RuntimeSnapshotFile a pass is dropped once "stopped" was written; the direct write
  // has no such guard.
  auto written = shared.snapshots
                     ? shared.snapshots->write(snapshot)
                     : write_runtime_snapshot(shared.paths.worker_runtime_json(),
                                              snapshot_json(snapshot));
  if (!written) {
    MV_WARN(kTarget, "cannot write the runtime snapshot", {{"error", written.error().text()}});
  }
}

asio::awaitable<void> status_snapshot_loop(std::shared_ptr<ServeShared> shared) {
  auto ex = co_await asio::this_coro::executor;
  const auto period = core::test_override_ms(core::test_env::kStatusPeriodMs, 5s);
  // The floor of 10 ms keeps a test override of 0 from turning the loop into back-to-back passes.
  Interval interval(ex, std::max<std::chrono::milliseconds>(period, 10ms));
  while (true) {
    co_await interval.tick();
    TickCall tick{shared};
    try {
      co_await core::sync::run_blocking(std::move(tick));
    } catch (const std::exception&) {
      // A pass that failed outright changes nothing; the next one tries again.
    }
  }
}

asio::awaitable<void> status_on_jobs_change(std::shared_ptr<ServeShared> shared) {
  const std::shared_ptr<core::sync::Notifier> changed = shared->jobs->running_changed;
  if (!changed) co_return;
  // Starts from the present version, so changes made before this coroutine first runs cause no
  // pass by themselves.
  std::uint64_t seen = changed->version();
  while (!changed->closed()) {
    co_await changed->wait_change(seen);
    // Read before the pass, not after it: a change during the pass then leaves the version
    // different from `seen`, and the next wait returns at once. Say the pass starts with 6 as seen
    // and the version reaches 8 meanwhile: one further pass covers both changes.
    seen = changed->version();
    TickCall tick{shared};
    try {
      co_await core::sync::run_blocking(std::move(tick));
    } catch (const std::exception&) {
      // As in the loop: the next change or tick tries again.
    }
  }
}

}  // namespace merovane::agent::serve
