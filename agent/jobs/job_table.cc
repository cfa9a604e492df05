#include "agent/jobs/job_table.h"
#include "agent/jobs/log_target.h"

#include "core/sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"
#include "agent/util/text.h"

namespace merovane::agent::jobs {
namespace {


std::uint64_t now_unix_s() {
  std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

std::string_view job_state_word(JobState state) {
  switch (state) {
    case JobState::running: return "running";
    case JobState::suspended: return "suspended";
    case JobState::cancelling: return "cancelling";
    case JobState::finished: return "finished";
    case JobState::quarantined: return "quarantined";
  }
  return "running";
}

JobState JobEntry::state() const {
  auto quarantined = outcome->with([](const std::optional<JobOutcome>& o) -> std::optional<bool> {
    if (!o) return std::nullopt;
    return o->quarantine.has_value();
  });
  if (quarantined) return *quarantined ? JobState::quarantined : JobState::finished;
  {
    std::lock_guard lock(const_cast<std::mutex&>(stop_mu));
    if (stop_stage != 0) return JobState::cancelling;
  }
  return frozen.load() ? JobState::suspended : JobState::running;
}

bool JobEntry::is_running() const {
  return outcome->with([](const std::optional<JobOutcome>& o) { return !o.has_value(); });
}

JobTable::JobTable(std::filesystem::path exe, std::filesystem::path jobs_dir)
    : exe_(std::move(exe)), jobs_dir_(std::move(jobs_dir)) {}

void JobTable::insert(std::shared_ptr<JobEntry> entry) {
  std::lock_guard lock(mu_);
  std::string id = entry->job_id;
  jobs_[id] = std::move(entry);
}

std::shared_ptr<JobEntry> JobTable::get(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<proto::jobs::JobRow> JobTable::list_rows() const {
  std::lock_guard lock(mu_);
  std::vector<proto::jobs::JobRow> rows;
  rows.reserve(jobs_.size());
  for (const auto& [id, e] : jobs_) {
    rows.push_back(proto::jobs::JobRow{e->job_id, std::string(job_state_word(e->state())), e->argv0,
                                 e->started_at_ms, e->out->written.load(), e->err->written.load(),
                                 e->repo, e->air_id, e->delivered.load()});
  }
  return rows;
}

std::vector<std::string> JobTable::running_job_ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : jobs_) {
    if (e->is_running()) ids.push_back(id);
  }
  return ids;
}

std::uint32_t JobTable::running_count() const {
  std::lock_guard lock(mu_);
  std::uint32_t n = 0;
  for (const auto& [id, e] : jobs_) n += e->is_running() ? 1 : 0;
  return n;
}

std::vector<pid_t> JobTable::running_groups() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> groups;
  for (const auto& [id, e] : jobs_) {
    if (e->is_running()) groups.push_back(e->pgid);
  }
  return groups;
}

std::vector<std::shared_ptr<core::sys::Child>> JobTable::running_processes() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<core::sys::Child>> out;
  for (const auto& [id, e] : jobs_) {
    if (e->is_running()) out.push_back(e->process);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> JobTable::fabric_jobs() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& [id, e] : jobs_) {
    if (e->is_running() && !e->fabric_requires.empty()) out.emplace_back(id, e->fabric_requires);
  }
  return out;
}

bool JobTable::is_draining() {
  if (!draining.load(std::memory_order_acquire)) return false;
  std::uint64_t deadline = drain_deadline.load(std::memory_order_acquire);
  if (deadline == 0 || now_unix_s() < deadline) return true;
  // Only the caller that ends the drain logs it.
  bool expected = true;
  if (draining.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    drain_deadline.store(0, std::memory_order_release);
    MV_WARN(kTarget, "drain deadline passed with no update - admission reopens on its own");
  }
  return false;
}

std::optional<std::string> JobTable::drain_note() {
  if (!is_draining()) return std::nullopt;
  std::lock_guard lock(note_mu_);
  return drain_note_;
}

void JobTable::set_drain_note(std::optional<std::string> note) {
  std::lock_guard lock(note_mu_);
  drain_note_ = std::move(note);
}

void JobTable::note_restart_victims(const std::vector<std::string>& ids) {
  std::lock_guard lock(victims_mu_);
  restart_victims_.insert(ids.begin(), ids.end());
}

bool JobTable::died_in_restart(std::string_view job_id) const {
  std::lock_guard lock(victims_mu_);
  return restart_victims_.find(job_id) != restart_victims_.end();
}

bool JobTable::resize_pty(std::string_view job_id, std::uint16_t cols, std::uint16_t rows) {
  auto entry = get(job_id);
  if (!entry) return false;
  std::lock_guard lock(entry->pty_mu);
  if (!entry->pty || !entry->pty->valid()) return false;
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  return ::ioctl(entry->pty->get(), TIOCSWINSZ, &ws) == 0;
}

std::size_t JobTable::sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                                     std::uint64_t undelivered_life_s) {
  return sweep_finished(keep, delivered_life_s, undelivered_life_s, now_unix_ms());
}

std::size_t JobTable::sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                                     std::uint64_t undelivered_life_s, std::uint64_t now) {
  struct Finished {
    std::string id;
    std::uint64_t end_ms;
    bool delivered;
  };
  std::vector<Finished> finished;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) {
      auto wall = e->outcome->with([](const std::optional<JobOutcome>& o) -> std::optional<std::uint64_t> {
        if (!o) return std::nullopt;
        return o->wall_ms;
      });
      if (!wall) continue;
      std::uint64_t end = e->started_at_ms + *wall;
      if (end < e->started_at_ms) end = UINT64_MAX;
      finished.push_back({id, end, e->delivered.load()});
    }
  }
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Finished& a, const Finished& b) { return a.end_ms > b.end_ms; });
  auto older_than = [](std::uint64_t age_ms, std::uint64_t life_s) {
    std::uint64_t life_ms;
    if (__builtin_mul_overflow(life_s, 1000u, &life_ms)) return false;
    return age_ms > life_ms;
  };
  std::vector<std::string> remove;
  std::size_t delivered_seen = 0;
  for (const auto& f : finished) {
    std::uint64_t age = now > f.end_ms ? now - f.end_ms : 0;
    if (f.delivered) {
      ++delivered_seen;
      if (delivered_seen > keep || older_than(age, delivered_life_s)) remove.push_back(f.id);
    } else if (older_than(age, undelivered_life_s)) {
      remove.push_back(f.id);
    }
  }
  // Everything below the jobs directory was written by jobs, which may have planted links: the
  // removal works relative to the directory's descriptor and never follows one.
  core::sys::UniqueFd jobs_fd(::open(jobs_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& id : remove) {
    {
      std::lock_guard lock(mu_);
      jobs_.erase(id);
    }
    if (jobs_fd) (void)core::fs::remove_tree_at(jobs_fd.get(), id);
  }
  if (!jobs_fd) return remove.size();

  std::set<std::string, std::less<>> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) known.insert(id);
  }
  std::vector<std::string> names;
  {
    // The stream takes the duplicate over only when it opens; until then it is ours to close.
    core::sys::UniqueFd copy(::fcntl(jobs_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return remove.size();
    DIR* dir = ::fdopendir(copy.get());
    if (dir == nullptr) return remove.size();
    (void)copy.release();
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(dir);
  }
  const std::uint64_t now_s = now / 1000;
  std::size_t strays = 0;
  for (const auto& name : names) {
    if (!util::valid_utf8(name) || known.count(name) != 0) continue;
    struct stat st {};
    if (::fstatat(jobs_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::uint64_t mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    if (now_s > mtime && now_s - mtime > delivered_life_s) {
      (void)core::fs::remove_tree_at(jobs_fd.get(), name);
      ++strays;
    }
  }
  return remove.size() + strays;
}

void JobTable::adopt_recovered(std::vector<std::shared_ptr<JobEntry>> entries) {
  std::lock_guard lock(mu_);
  for (auto& entry : entries) {
    std::string id = entry->job_id;
    jobs_.try_emplace(std::move(id), std::move(entry));
  }
}

std::optional<UnkillableGroup> JobTable::unkillable() const {
  std::lock_guard lock(unkillable_mu_);
  return unkillable_;
}

void JobTable::set_unkillable(std::optional<UnkillableGroup> group) {
  std::lock_guard lock(unkillable_mu_);
  unkillable_ = std::move(group);
}

}  // namespace merovane::agent::jobs
