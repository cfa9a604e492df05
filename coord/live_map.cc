#include "coord/live_map.h"

#include <mutex>

#include "core/log/log.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kMapTarget = "merovane_coord::live";

}  // namespace

proto::ui::FaultClass fault_class(LinkKind kind) {
  using proto::ui::FaultClass;
  switch (kind) {
    case LinkKind::sshd: return FaultClass::sshd;
    case LinkKind::daemon: return FaultClass::daemon;
    case LinkKind::spoken: return FaultClass::spoken;
    case LinkKind::away: return FaultClass::away;
    case LinkKind::ordinary: return FaultClass::ordinary;
  }
  return FaultClass::ordinary;
}

std::vector<proto::ui::RunningView> running_views(std::string_view worker,
                                                  const std::vector<proto::jobs::JobRow>& jobs) {
  using Kind = proto::jobs::JobState::Kind;
  std::vector<proto::ui::RunningView> out;
  for (const auto& row : jobs) {
    const Kind k = row.parsed_state().kind();
    if (k != Kind::running && k != Kind::suspended && k != Kind::cancelling) continue;
    proto::ui::RunningView v;
    v.worker = std::string(worker);
    v.job_id = row.job_id;
    v.argv0 = row.argv0;
    v.started_at_ms = row.started_at_ms;
    v.repo = row.repo;
    v.state = row.state;
    out.push_back(std::move(v));
  }
  return out;
}

void LiveMap::mark_down(const std::string& worker, std::string reason, LinkKind kind) {
  const auto fault = fault_class(kind);
  MV_WARN(kMapTarget, "mirror link down",
          {{"worker", worker}, {"reason", reason}, {"class", proto::ui::log_name(fault)}});
  std::unique_lock lock(mu_);
  auto it = workers_.find(worker);
  if (it != workers_.end()) {
    WorkerLive& w = it->second;
    w.down = true;
    w.down_reason = std::move(reason);
    w.down_fault = fault;
    for (auto& r : w.running) r.state = "unknown";
    return;
  }
  WorkerLive w;
  w.last_heartbeat = Clock::now();
  w.down = true;
  w.down_reason = std::move(reason);
  w.down_fault = fault;
  workers_.emplace(worker, std::move(w));
}

void LiveMap::apply_heartbeat(const std::string& worker, const proto::control::Heartbeat& hb,
                              std::optional<std::string> build, std::optional<std::string> os) {
  bool became_idle = false;
  {
    std::unique_lock lock(mu_);
    WorkerLive next;
    auto it = workers_.find(worker);
    if (it != workers_.end()) {
      next.running = std::move(it->second.running);
      became_idle = it->second.jobs_running != 0 && hb.jobs_running == 0;
    }
    next.reasons = hb.reasons;
    next.fabric = hb.fabric;
    next.repos = hb.repos;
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
    next.build = std::move(build);
    next.os = std::move(os);
    next.last_heartbeat = Clock::now();
    workers_[worker] = std::move(next);
  }
  if (became_idle) nudge_.raise();
}

void LiveMap::apply_job_listed(const std::string& worker,
                               const std::vector<proto::jobs::JobRow>& jobs) {
  auto rows = running_views(worker, jobs);
  std::unique_lock lock(mu_);
  auto it = workers_.find(worker);
  if (it != workers_.end()) it->second.running = std::move(rows);
}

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

std::size_t LiveMap::running_count(const std::string& worker) const {
  std::shared_lock lock(mu_);
  auto it = workers_.find(worker);
  return it == workers_.end() ? 0 : it->second.running.size();
}

}  // namespace merovane::coord
