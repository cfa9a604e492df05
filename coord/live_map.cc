/*
 * Turns what link sessions report into bounded, display-ready entries under one reader-writer
 * lock. A session calls `apply_heartbeat`, which replaces the whole entry and so also brings a
 * down worker back up, and `apply_job_listed`, which only refreshes the running rows; `mark_down`
 * keeps the old figures and flags them. The costly escaping and clipping happens before the
 * exclusive lock is taken, and readers get copies, so no reference into the map leaves the lock.
 */
#include "coord/live_map.h"

#include <algorithm>
#include <mutex>

#include "coord/log_targets.h"
#include "core/log/format.h"
#include "core/log/log.h"
#include "core/text/clip.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kMapTarget = log_targets::kLive;

// An absent text stays absent, so it remains distinct from one that was sent empty.
std::optional<std::string> shown_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return shown_text(*text);
}

// Rows past the cap are never passed to `show`, so a worker that sends 40 reasons costs 32
// conversions and no more.
template <typename Row, typename Show>
std::vector<Row> shown_rows(const std::vector<Row>& rows, Show show) {
  std::vector<Row> out;
  out.reserve(std::min(rows.size(), kWorkerListRows));
  for (const Row& row : rows) {
    if (out.size() == kWorkerListRows) break;
    out.push_back(show(row));
  }
  return out;
}

}  // namespace

// Escaping comes first because it can lengthen the text: 200 bytes of control characters fit in
// 256 before escaping but may not afterwards, so clipping first would not hold the limit.
std::string shown_text(std::string_view text, std::size_t max) {
  return core::text::clip_text(core::telemetry::escape_control(text), max);
}

proto::ui::FaultClass fault_class(LinkKind kind) {
  using proto::ui::FaultClass;
  switch (kind) {
    case LinkKind::sshd: return FaultClass::sshd;
    case LinkKind::daemon: return FaultClass::daemon;
    case LinkKind::spoken: return FaultClass::spoken;
    case LinkKind::away: return FaultClass::away;
    case LinkKind::ordinary: return FaultClass::ordinary;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it then counts as
  // ordinary.
  return FaultClass::ordinary;
}

std::vector<proto::ui::RunningView> running_views(std::string_view worker,
                                                  const std::vector<proto::jobs::JobRow>& jobs) {
  using Kind = proto::jobs::JobState::Kind;
  std::vector<proto::ui::RunningView> out;
  for (const auto& row : jobs) {
    // The cap counts kept rows, not rows read: 40 finished jobs at the head of the list do not
    // push out a running one behind them.
    if (out.size() == kWorkerListRows) break;
    const Kind k = row.parsed_state().kind();
    if (k != Kind::running && k != Kind::suspended && k != Kind::cancelling) continue;
    proto::ui::RunningView v;
    v.worker = std::string(worker);
    v.job_id = shown_text(row.job_id);
    v.argv0 = shown_text(row.argv0);
    v.started_at_ms = row.started_at_ms;
    v.repo = shown_or_none(row.repo);
    v.state = shown_text(row.state);
    out.push_back(std::move(v));
  }
  return out;
}

void LiveMap::mark_down(const std::string& worker, std::string reason, LinkKind kind) {
  reason = shown_text(reason);
  const auto fault = fault_class(kind);
  // The reason says what happened in words; the fault class it was sorted into is the
  // supervisor's, for one who follows its redials.
  if (core::telemetry::enabled(core::telemetry::Level::Debug, kMapTarget)) {
    MV_WARN(kMapTarget, "mirror link down",
            {{"worker", worker}, {"reason", reason}, {"class", proto::ui::log_name(fault)}});
  } else {
    MV_WARN(kMapTarget, "mirror link down", {{"worker", worker}, {"reason", reason}});
  }
  // Taken only after the text work and the logging are done, so readers do not wait for either.
  std::unique_lock lock(mu_);
  auto it = workers_.find(worker);
  if (it != workers_.end()) {
    WorkerLive& w = it->second;
    w.down = true;
    w.down_reason = std::move(reason);
    w.down_fault = fault;
    // The rows stay, and the next heartbeat carries them over still marked "unknown"; only a new
    // job list gives them real states again.
    for (auto& r : w.running) r.state = "unknown";
    return;
  }
  WorkerLive w;
  // No heartbeat has arrived for this worker, so this is the time its link was found down.
  w.last_heartbeat = Clock::now();
  w.down = true;
  w.down_reason = std::move(reason);
  w.down_fault = fault;
  workers_.emplace(worker, std::move(w));
}

void LiveMap::apply_heartbeat(const std::string& worker, const proto::control::Heartbeat& hb,
                              std::optional<std::string> build, std::optional<std::string> os) {
  // Everything a worker says is cut to size before the lock is taken: that is the costly part.
  WorkerLive next;
  next.reasons = shown_rows(hb.reasons, [](const std::string& r) { return shown_text(r); });
  next.fabric = shown_rows(hb.fabric, [](const proto::fabric::FabricEntry& e) {
    proto::fabric::FabricEntry out = e;
    out.name = shown_text(e.name);
    out.reason = shown_or_none(e.reason);
    out.air = shown_text(e.air);
    return out;
  });
  next.repos = shown_rows(hb.repos, [](const proto::repo::RepoLoad& r) {
    proto::repo::RepoLoad out = r;
    out.ident = shown_text(r.ident);
    return out;
  });
  next.build = shown_or_none(build);
  next.os = shown_or_none(os);
  next.disk_free = hb.disk_free;
  next.disk_total = hb.disk_total;
  next.mem_free = hb.mem_free;
  next.mem_total = hb.mem_total;
  next.merovane_kb = hb.merovane_kb;
  next.load1 = hb.load1;
  next.jobs_running = hb.jobs_running;
  next.slots = hb.slots;
  next.cpu_cores = hb.cpu_cores;
  next.claimable = hb.claimable;
  bool became_idle = false;
  {
    std::unique_lock lock(mu_);
    auto it = workers_.find(worker);
    if (it != workers_.end()) {
      next.running = std::move(it->second.running);
      // Compares with the old entry, so it must run before the replacement below. A count going
      // from 2 to 0 raises the nudge; 0 to 0, or a worker's first heartbeat, does not.
      became_idle = it->second.jobs_running != 0 && hb.jobs_running == 0;
    }
    next.last_heartbeat = Clock::now();
    // Creates the entry when there is none, so a late heartbeat can bring back a removed worker;
    // the registry therefore removes a pruned one a second time on the link's strand.
    workers_[worker] = std::move(next);
  }
  // Raised after the lock is released, so a woken waiter can read the map without waiting for this
  // writer.
  if (became_idle) nudge_.raise();
}

void LiveMap::apply_job_listed(const std::string& worker,
                               const std::vector<proto::jobs::JobRow>& jobs) {
  auto rows = running_views(worker, jobs);
  std::unique_lock lock(mu_);
  auto it = workers_.find(worker);
  if (it != workers_.end()) it->second.running = std::move(rows);
}

// Removing an unknown id does nothing, so a prune may call this twice.
void LiveMap::remove(const std::string& worker) {
  std::unique_lock lock(mu_);
  workers_.erase(worker);
}

std::optional<WorkerLive> LiveMap::get(const std::string& worker) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, WorkerLive> LiveMap::copy() const {
  std::shared_lock lock(mu_);
  return workers_;
}

bool LiveMap::is_up(const std::string& worker) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(worker);
  return it != workers_.end() && !it->second.down;
}

// Counts the rows held, not the reported `jobs_running`; `watch_one` compares the two and asks for
// a new job list when they differ.
std::size_t LiveMap::running_count(const std::string& worker) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(worker);
  return it == workers_.end() ? 0 : it->second.running.size();
}

}  // namespace merovane::coord
