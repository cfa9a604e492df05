/*
 * Builds one UI frame by joining roster rows with their live-map entries by id and adding the
 * switch, running jobs, recent runs and open latches. build_snapshot hands the work to the
 * blocking pool, where build_snapshot_blocking copies the live map, takes the time and calls
 * build_snapshot_from. One SnapshotClock value serves the whole build, so the ages and expiries in
 * a frame agree with one another. SnapshotCaches carries the ledger tails, file handles and last
 * good roster from one build to the next, behind mutexes because builds may overlap.
 */
#include "coord/snapshot.h"

#include <algorithm>
#include <unordered_map>

#include "coord/roster_rows.h"
#include "core/build.h"
#include "core/config/config.h"
#include "core/state/clock.h"
#include "core/state/runtime_state.h"
#include "core/state/switch_state.h"
#include "core/sync/blocking.h"

namespace merovane::coord {

namespace {

using proto::ui::LinkState;
using proto::ui::UiFrame;
using proto::ui::WorkerView;

std::optional<std::uint64_t> nonzero(std::uint64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

proto::ui::RunView run_view(const core::incident::RunRecord& r) {
  proto::ui::RunView v;
  v.ts = r.ts;
  v.job_id = r.job_id;
  v.repo = r.repo;
  v.project = r.project;
  v.branch = r.branch;
  v.argv0 = r.argv0;
  v.worker = r.worker;
  v.wall_ms = r.wall_ms;
  v.exit = r.exit;
  v.receipt = r.receipt;
  v.goal = r.goal;
  v.reason = r.reason;
  v.detail = r.detail;
  v.notes = r.notes;
  return v;
}

proto::ui::LatchView latch_view(const core::incident::Incident& i) {
  return proto::ui::LatchView{i.key, i.code, i.headline, i.detail, i.actions};
}

WorkerView worker_view(const core::config::WorkerEntry& row, const WorkerLive* live,
                       const core::state::RuntimeState& runtime, SnapshotClock now,
                       const LinkAges& ages) {
  WorkerView v;
  v.id = row.id;
  v.enabled = row.enabled;
  v.host = row.host;
  auto announced = core::state::announced_restart(runtime, row.id, now.unix_secs);

  bool usable = live != nullptr && !live->down;
  // While a restart is announced, a session counts only once it reports the expected build; one
  // still on another build, or with no build known, is shown as restarting.
  if (usable && announced) usable = live->build && *live->build == announced->expect_build;
  std::optional<LinkState> link;
  if (usable) {
    const auto age = now.mono - live->last_heartbeat;
    // Both limits are exclusive: with stale_after at 10 s and lost_after at 30 s, an age of 9 s is
    // live, 10 s is stale and 30 s is lost.
    if (age < ages.stale_after) {
      link = LinkState::live;
    } else if (age < ages.lost_after) {
      link = LinkState::stale;
    } else {
      // Clearing `usable` also drops the figures below, and setting the link here keeps a silent
      // session lost even while a restart is announced.
      usable = false;
      link = LinkState::lost;
    }
  }
  if (!link) link = announced ? LinkState::restarting : LinkState::lost;
  v.link = *link;
  const bool fresh = usable;

  if (live != nullptr) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now.mono - live->last_heartbeat)
                   .count();
    // A heartbeat later than `now` gives a negative age; without the clamp, -5 ms would wrap to an
    // enormous unsigned number.
    v.last_hb_age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(age, 0));
    v.down_reason = live->down_reason;
    v.down_fault = live->down_fault;
  } else if (!announced) {
    v.down_reason = std::string(kNeverDialled);
  }

  // A stale link still passes, so its last known figures stay on show until the link is lost.
  if (fresh) {
    v.claimable = live->claimable;
    v.jobs_running = live->jobs_running;
    v.slots = live->slots;
    v.reasons = live->reasons;
    for (const auto& reason : live->reasons) {
      // Only the machine's own switch is the worker's veto: its text opens with these words. A
      // pause a client or member holds is told otherwise, and may quote anyone's words.
      if (reason.starts_with("worker-local switch:")) {
        v.veto = reason;
        break;
      }
    }
    if (row.fabric == true) v.fabric = live->fabric;
    v.version = live->build;
    v.disk_free_kb = nonzero(live->disk_free / 1024);
    v.disk_total_kb = nonzero(live->disk_total / 1024);
    v.mem_free_b = nonzero(live->mem_free);
    v.mem_total_b = nonzero(live->mem_total);
    v.merovane_kb = nonzero(live->merovane_kb);
    v.load1 = live->load1;
    if (live->cpu_cores != 0) v.cpu_cores = live->cpu_cores;
    v.repos = live->repos;
  }
  if (fresh && live->os) {
    v.os = live->os;
  } else {
    v.os = std::string(core::config::platform_name(row.platform));
  }

  // The strict comparison hides a probe that is already due and keeps the unsigned subtraction
  // from wrapping: a probe at 130 seen at 100 gives 30.
  if (auto it = runtime.breakers.find(row.id);
      it != runtime.breakers.end() && it->second.failures != 0 &&
      it->second.next_probe_ts > now.unix_secs) {
    v.backoff_secs = it->second.next_probe_ts - now.unix_secs;
  }
  // Both maps are ordered by key, so the choice is stable from frame to frame.
  for (const auto& [key, lease] : runtime.leases) {
    if (lease.worker == row.id) {
      v.leased_by = key;
      break;
    }
  }
  for (const auto& [key, inner] : runtime.sticky) {
    for (const auto& [_, worker] : inner) {
      if (worker == row.id) {
        v.sticky_for.push_back(key);
        // Leaves the inner map only, so a key is listed once however many of its entries name this
        // worker.
        break;
      }
    }
  }
  return v;
}

/// The cached value for `stamps`, or a fresh read stored under them. The mutex is not held while
/// reading: two builders may read at once, and the later store wins.
template <class T, class Read>
std::vector<T> cached_read(std::mutex& mu,
                           std::optional<std::pair<std::vector<LedgerStamp>, std::vector<T>>>& slot,
                           std::vector<LedgerStamp> stamps, Read read,
                           std::atomic<std::uint64_t>& reads) {
  {
    std::lock_guard lock(mu);
    if (slot && slot->first == stamps) return slot->second;
  }
  // `stamps` were taken before this read. A file that changes in between is stored under its old
  // stamp, so the next call sees a mismatch and reads again; stamping afterwards could keep old
  // rows under a new stamp.
  std::vector<T> fresh = read();
  reads.fetch_add(1);
  std::lock_guard lock(mu);
  slot.emplace(std::move(stamps), fresh);
  return fresh;
}

}  // namespace

std::vector<LedgerStamp> ledger_stamp(std::span<const std::filesystem::path> files) {
  std::vector<LedgerStamp> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(core::fs::file_stamp(f));
  return out;
}

std::vector<LedgerStamp> ledger_stamps_of(const std::filesystem::path& ledger) {
  std::filesystem::path rotated = ledger;
  // `+=` appends to the file name itself, where `/=` would add a path component: `x.jsonl` becomes
  // `x.jsonl.1`.
  rotated += ".1";
  const std::filesystem::path files[] = {rotated, ledger};
  return ledger_stamp(files);
}

std::vector<core::config::WorkerEntry> SnapshotCaches::last_good_roster() const {
  std::lock_guard lock(roster_mu_);
  return roster_;
}

void SnapshotCaches::store_roster(const std::vector<core::config::WorkerEntry>& rows) {
  std::lock_guard lock(roster_mu_);
  roster_ = rows;
}

std::vector<core::incident::RunRecord> SnapshotCaches::runs(const core::paths::Paths& paths) {
  return cached_read(
      runs_mu_, runs_, ledger_stamps_of(paths.jobs_jsonl()),
      [&] { return core::incident::read_runs(paths, kRecentRunsRead); }, ledger_reads_);
}

std::vector<core::incident::Incident> SnapshotCaches::latches(const core::paths::Paths& paths) {
  return cached_read(
      latch_mu_, latches_, ledger_stamps_of(paths.incidents_jsonl()),
      [&] { return core::incident::open_latches(paths); }, ledger_reads_);
}

SnapshotCaches::HomeFiles::HomeFiles(const core::paths::Paths& p)
    : paths(p), home(p), roster(roster_file(p)) {}

std::shared_ptr<SnapshotCaches::HomeFiles> SnapshotCaches::home_files(
    const core::paths::Paths& paths) {
  std::lock_guard lock(files_mu_);
  // One home is kept at a time. Replacing it does not disturb a build that still holds the earlier
  // set, since the shared pointer keeps that set alive.
  if (!files_ || files_->paths.home != paths.home || files_->paths.state != paths.state) {
    files_ = std::make_shared<HomeFiles>(paths);
  }
  return files_;
}

SnapshotCaches& process_snapshot_caches() {
  static SnapshotCaches caches;
  return caches;
}

SnapshotClock SnapshotClock::now() { return {Clock::now(), core::state::now_ts()}; }

// Expects runs oldest first and walks them from the back, counting per worker. With a limit of 2,
// A1 A2 B1 A3 is picked as A3 B1 A2, then reversed to A2 B1 A3.
std::vector<core::incident::RunRecord> per_worker_tail(std::vector<core::incident::RunRecord> runs,
                                                       std::size_t per_worker) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<core::incident::RunRecord> kept;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (++seen[it->worker] <= per_worker) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

UiFrame build_snapshot_from(const core::paths::Paths& paths,
                            const std::map<std::string, WorkerLive>& live, std::uint64_t seq,
                            SnapshotClock now, SnapshotCaches& caches, const LinkAges& ages) {
  UiFrame frame;
  frame.seq = seq;
  const std::shared_ptr<SnapshotCaches::HomeFiles> files = caches.home_files(paths);

  // As it stands now: a fleet pause that ended leaves the others of the list in force.
  const core::state::SwitchState sw =
      core::state::shown_switch(*files->home.switch_state.get(), now.unix_secs);
  frame.switch_view.mode = std::string(core::state::mode_name(sw.mode));
  // A pause whose end has come is shown as on; a pause until 100 is already over at 100.
  if (sw.mode == core::state::Mode::kPause && sw.until_ts && now.unix_secs >= *sw.until_ts) {
    frame.switch_view.mode = "on";
  }
  frame.switch_view.reason = sw.reason;
  frame.switch_view.until_ts = sw.until_ts;

  std::vector<core::config::WorkerEntry> roster;
  if (const std::shared_ptr<const RosterLoad> loaded = files->roster->get(); *loaded) {
    // The rows every part of the coordinator acts on: the last row of an id.
    roster = dedupe_rows(**loaded).rows;
    caches.store_roster(roster);
  } else {
    // The frame then still lists the workers of the last roster stored, next to the error text;
    // before a first good load the list is empty.
    roster = caches.last_good_roster();
    frame.registry_error = (*loaded).error().text();
  }

  const std::shared_ptr<const core::state::RuntimeState> runtime_file = files->home.runtime.get();
  const core::state::RuntimeState& runtime = *runtime_file;

  for (const auto& row : roster) {
    if (row.role != "worker") continue;
    auto it = live.find(row.id);
    frame.workers.push_back(
        worker_view(row, it == live.end() ? nullptr : &it->second, runtime, now, ages));
  }

  // Running jobs come from rows of any role, unlike the worker list above. A session that is down
  // or has reached lost_after adds none, so jobs it last reported do not linger.
  for (const auto& row : roster) {
    auto it = live.find(row.id);
    if (it == live.end() || it->second.down) continue;
    if (now.mono - it->second.last_heartbeat >= ages.lost_after) continue;
    frame.running.insert(frame.running.end(), it->second.running.begin(),
                         it->second.running.end());
  }

  // The per-worker limit applies after the shared read limit: if one worker made 395 of the 400
  // newest runs, it shows 12 and the others share the remaining 5.
  for (auto& run : per_worker_tail(caches.runs(paths))) frame.recent.push_back(run_view(run));
  for (const auto& latch : caches.latches(paths)) frame.latches.push_back(latch_view(latch));

  frame.ts_ms = now.unix_secs * 1000;
  frame.mirror_build = std::string(core::build::build_id_static());
  const auto config = files->home.config.get();
  frame.fleet_follows_app = *config ? (*config)->updates.fleet_follows_app : true;
  frame.fleet_reach = now.unix_secs < runtime.offline_until ? proto::ui::FleetReach::away
                                                             : proto::ui::FleetReach::reachable;
  return frame;
}

UiFrame build_snapshot_blocking(const core::paths::Paths& paths, const LiveMap& map,
                                std::uint64_t seq, const LinkAges& ages) {
  // The copy comes before the clock reading, so a heartbeat noted on arrival is not ahead of
  // `now`, and the slow file reads work on a private copy.
  auto copy = map.copy();
  return build_snapshot_from(paths, copy, seq, SnapshotClock::now(), process_snapshot_caches(),
                             ages);
}

asio::awaitable<UiFrame> build_snapshot(core::paths::Paths paths, const LiveMap& map,
                                        std::uint64_t seq, LinkAges ages) {
  // The task holds a pointer, so the live map is copied on the blocking thread and not here; that
  // is why the map must outlive the call.
  const LiveMap* m = &map;
  auto fn = [paths = std::move(paths), m, seq, ages] {
    return build_snapshot_blocking(paths, *m, seq, ages);
  };
  co_return co_await core::sync::run_blocking(std::move(fn));
}

}  // namespace merovane::coord
