/*
 * Keeps the worker's jobs in memory by id and holds open the directory their folders are made in.
 * Entries sit in jobs_, and those that may still be running also in running_, both under mu_; the
 * scans for running jobs go through for_each_running, which drops ended entries on the way. The
 * directory's descriptor has its own lock, jobs_fd_mu_, and is handed out as a shared_ptr, so a
 * caller can go on using the one it got after a replacement is stored. Restart victims have a
 * separate map under victims_mu_. No method here holds two of these three locks at once.
 */
#include "agent/jobs/job_table.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <fmt/format.h>

#include "agent/jobs/log_target.h"
#include "core/log/log.h"
#include "core/sys/process.h"
#include "core/test_overrides.h"

namespace merovane::agent::jobs {

StopTimings StopTimings::from_env() {
  StopTimings t;
  // A value above kMaxOverrideMs is ignored, which leaves the defaults of 2000 and 3000 ms in
  // place.
  if (auto ms = core::test_override_number(core::test_env::kKillWaitMs);
      ms && *ms <= core::kMaxOverrideMs) {
    t.first_kill_wait_ms = *ms;
    t.second_kill_wait_ms = *ms;
  }
  return t;
}

RecordTimings RecordTimings::from_env() {
  RecordTimings t;
  t.start_record_patience =
      core::test_override_ms(core::test_env::kStartRecordPatienceMs, t.start_record_patience);
  t.exit_retry = core::test_override_ms(core::test_env::kRecordRetryMs, t.exit_retry);
  t.exit_retry_max = core::test_override_ms(core::test_env::kRecordRetryMaxMs, t.exit_retry_max);
  return t;
}

JobTable::JobTable(std::filesystem::path exe, std::filesystem::path jobs_dir)
    : exe_(std::move(exe)), jobs_dir_(std::move(jobs_dir)) {}

// Members are initialised in the order the class declares them: jobs_dir_ must stay declared
// before state_, because it reads state.path before the move empties it.
JobTable::JobTable(std::filesystem::path exe, core::fs::HeldDir state, core::sys::UniqueFd jobs_fd)
    : exe_(std::move(exe)),
      jobs_dir_(state.path / "jobs"),
      state_(std::move(state)),
      jobs_fd_(std::make_shared<const core::sys::UniqueFd>(std::move(jobs_fd))) {}

namespace {

/// True when the directory held as `dir` has been removed (no name leads to it any more).
bool removed_while_held(const core::sys::UniqueFd& dir) {
  struct stat st {};
  // Removing a directory brings its link count to zero, while renaming it does not, so a moved one
  // still counts as present. A failed fstat also answers false.
  return ::fstat(dir.get(), &st) == 0 && st.st_nlink == 0;
}

}  // namespace

std::optional<std::string> JobTable::state_gone() const {
  if (!state_.held() || !removed_while_held(*state_.fd)) return std::nullopt;
  return fmt::format("the state folder {} was removed while in use - restart merovaned to make it "
                     "again",
                     state_.path.string());
}

core::sys::SysResult<std::shared_ptr<const core::sys::UniqueFd>> JobTable::jobs_fd() const {
  return held_jobs_fd(nullptr);
}

// `gone` is only compared by address, never read. When another thread has already replaced the
// descriptor the caller found removed, the addresses differ and the new one is returned without
// opening again.
core::sys::SysResult<std::shared_ptr<const core::sys::UniqueFd>> JobTable::held_jobs_fd(
    const core::sys::UniqueFd* gone) const {
  // Held across the reopening too, so threads that find the directory removed at the same moment
  // make it once and share the result.
  std::lock_guard lock(jobs_fd_mu_);
  const bool held = jobs_fd_ && *jobs_fd_;
  if (held && jobs_fd_.get() != gone && !removed_while_held(*jobs_fd_)) return jobs_fd_;
  // Removed while served (a user's clean-up, or a job): made again under the same rule as at
  // start-up, so a link in its place is refused, never followed, and in the state directory
  // held since then, whatever its path names now. One moved elsewhere is still there, and stays
  // the one held.
  auto opened = state_.held() ? core::fs::open_subdir_at(state_.fd->get(), "jobs", jobs_dir_)
                              : open_jobs_dir(jobs_dir_);
  if (!opened && state_.held() && removed_while_held(*state_.fd)) {
    // Never made again by path: the name may lead elsewhere by now.
    opened.error().why = fmt::format("the state folder {} was removed while in use - restart "
                                     "merovaned to make it again",
                                     state_.path.string());
  }
  // The old descriptor stays in jobs_fd_ on failure, so the next call finds it removed and tries
  // again.
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // False at the first opening by a table built from a path alone, which is no removal and gets no
  // warning.
  if (held) {
    MV_WARN(kTarget, "the jobs folder was removed while in use - made again",
            {{"dir", jobs_dir_.string()}});
  }
  jobs_fd_ = std::make_shared<const core::sys::UniqueFd>(std::move(*opened));
  return jobs_fd_;
}

core::sys::SysResult<JobDir> JobTable::open_job_dir(std::string_view job_id) const {
  auto jobs = jobs_fd();
  if (!jobs) return tl::unexpected(std::move(jobs.error()));
  const core::sys::UniqueFd* looked_at = jobs->get();
  auto dir = JobDir::open_at(std::move(*jobs), jobs_dir_, job_id);
  // Only ENOENT leads to a second try, and to just one: whatever the second open answers is
  // returned, so a directory that keeps vanishing cannot hold the caller in a loop.
  if (dir || dir.error().code != ENOENT) return dir;
  // The folder went between the look at it and the job's mkdir.
  jobs = held_jobs_fd(looked_at);
  if (!jobs) return tl::unexpected(std::move(jobs.error()));
  return JobDir::open_at(std::move(*jobs), jobs_dir_, job_id);
}

template <class Visit>
void JobTable::for_each_running(Visit visit) const {
  // The caller holds mu_, which is not recursive, so `visit` must not call a method that locks it,
  // nor change running_ under the iterator. An ended entry leaves running_ only; jobs_ still has
  // it.
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->second->is_running()) {
      it = running_.erase(it);
      continue;
    }
    visit(it->first, *it->second);
    ++it;
  }
}

void JobTable::insert(std::shared_ptr<JobEntry> entry) {
  std::lock_guard lock(mu_);
  std::string id = entry->job_id;
  if (entry->is_running()) {
    running_[id] = entry;
  } else {
    // An earlier run of the id may still be indexed here; left in place, the scans would visit an
    // entry that jobs_ no longer holds.
    running_.erase(id);
  }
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
  for_each_running([&](const std::string& id, const JobEntry&) { ids.push_back(id); });
  return ids;
}

// Counts by visiting because running_.size() would include jobs that ended since the last scan:
// with three indexed and one of them ended, this returns 2 and leaves two indexed.
std::uint32_t JobTable::running_count() const {
  std::lock_guard lock(mu_);
  std::uint32_t n = 0;
  for_each_running([&](const std::string&, const JobEntry&) { ++n; });
  return n;
}

std::vector<pid_t> JobTable::running_groups() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> groups;
  for_each_running([&](const std::string&, const JobEntry& e) { groups.push_back(e.pgid); });
  return groups;
}

// The copied pointers keep each process object alive after the lock is released, even if its entry
// leaves the table meanwhile.
std::vector<std::shared_ptr<core::sys::Child>> JobTable::running_processes() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<core::sys::Child>> out;
  for_each_running([&](const std::string&, const JobEntry& e) { out.push_back(e.process); });
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> JobTable::fabric_jobs() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for_each_running([&](const std::string& id, const JobEntry& e) {
    if (!e.fabric_requires.empty()) out.emplace_back(id, e.fabric_requires);
  });
  return out;
}

void JobTable::note_restart_victims(const std::vector<RestartVictim>& victims) {
  std::lock_guard lock(victims_mu_);
  // A later record for the same id replaces the earlier one; victims noted before under other ids
  // stay.
  for (const RestartVictim& v : victims) restart_victims_.insert_or_assign(v.job_id, v);
}

bool JobTable::died_in_restart(std::string_view job_id) const {
  std::lock_guard lock(victims_mu_);
  return restart_victims_.find(job_id) != restart_victims_.end();
}

std::optional<RestartVictim> JobTable::restart_victim(std::string_view job_id) const {
  std::lock_guard lock(victims_mu_);
  auto it = restart_victims_.find(job_id);
  if (it == restart_victims_.end()) return std::nullopt;
  return it->second;
}

bool JobTable::resize_pty(std::string_view job_id, std::uint16_t cols, std::uint16_t rows) {
  // The lookup releases mu_ before the terminal call, and the shared_ptr keeps the entry alive
  // should it be taken out of the table in between.
  auto entry = get(job_id);
  return entry && resize_pty(*entry, cols, rows);
}

bool JobTable::resize_pty(JobEntry& entry, std::uint16_t cols, std::uint16_t rows) {
  // Covers both the validity check and the ioctl, so the terminal cannot be changed between them
  // by code that takes the same lock.
  std::lock_guard lock(entry.pty_mu);
  if (!entry.pty || !entry.pty->valid()) return false;
  struct winsize ws {};
  ws.ws_col = cols;
  ws.ws_row = rows;
  return ::ioctl(entry.pty->get(), TIOCSWINSZ, &ws) == 0;
}

void JobTable::adopt_recovered(std::vector<std::shared_ptr<JobEntry>> entries) {
  std::lock_guard lock(mu_);
  for (auto& entry : entries) {
    std::string id = entry->job_id;
    // Skips before either map is touched, so running_ never gains an entry that jobs_ refused. Of
    // two recovered entries with one id, the first wins.
    if (jobs_.contains(id)) continue;
    // Has to come before the next line, which moves both the id and the entry away.
    if (entry->is_running()) running_.try_emplace(id, entry);
    jobs_.try_emplace(std::move(id), std::move(entry));
  }
}

}  // namespace merovane::agent::jobs
