#include "agent/jobs/job_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "agent/jobs/leftovers.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/state/clock.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

// The janitor's half of the table: finished jobs and stray directories past their life go.

namespace merovane::agent::jobs {
std::size_t JobTable::sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                                     std::uint64_t undelivered_life_s) {
  return sweep_finished(keep, delivered_life_s, undelivered_life_s, core::state::now_ms());
}

std::size_t JobTable::sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                                     std::uint64_t undelivered_life_s, std::uint64_t now,
                                     std::optional<std::uint64_t> stray_life_s) {
  const std::uint64_t stray_life = stray_life_s.value_or(delivered_life_s);
  struct Finished {
    std::string id;
    std::uint64_t end_ms;
    bool delivered;
    std::shared_ptr<JobEntry> entry;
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
      finished.push_back({id, end, e->delivered.load(), e});
    }
  }
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Finished& a, const Finished& b) { return a.end_ms > b.end_ms; });
  auto older_than = [](std::uint64_t age_ms, std::uint64_t life_s) {
    std::uint64_t life_ms;
    if (__builtin_mul_overflow(life_s, 1000u, &life_ms)) return false;
    return age_ms > life_ms;
  };
  std::vector<const Finished*> remove;
  std::size_t delivered_seen = 0;
  for (const auto& f : finished) {
    std::uint64_t age = now > f.end_ms ? now - f.end_ms : 0;
    if (f.delivered) {
      ++delivered_seen;
      if (delivered_seen > keep || older_than(age, delivered_life_s)) remove.push_back(&f);
    } else if (older_than(age, undelivered_life_s)) {
      remove.push_back(&f);
    }
  }
  // Everything below the jobs directory was written by jobs, which may have planted links: the
  // removal works relative to the directory's descriptor and never follows one.
  // Through the directory held since start-up: a link a job put in its place leads to someone
  // else's files, whose old entries would otherwise count as strays.
  auto held = jobs_fd();
  if (!held) return 0;
  const int jobs = (*held)->get();
  std::size_t removed = 0;
  for (const Finished* f : remove) {
    if (take_off_path(*held, f->id, f->entry)) ++removed;
  }

  std::set<std::string, std::less<>> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) known.insert(id);
  }
  // Leftovers moved aside are the remover's: one a removal failed on is queued again.
  (void)LeftoverRemover::process().queue_found(*held);
  auto dir = core::fs::DirReader::open_at(jobs);
  if (!dir) return removed;
  const std::vector<std::string> names = dir->names();
  const std::uint64_t now_s = now / 1000;
  std::size_t strays = 0;
  for (const auto& name : names) {
    if (!core::text::is_valid_utf8(name) || known.count(name) != 0) continue;
    if (is_leftover_name(name)) continue;
    struct stat st {};
    if (::fstatat(jobs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::uint64_t mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    if (now_s > mtime && now_s - mtime > stray_life && take_off_path(*held, name, nullptr)) {
      ++strays;
    }
  }
  return removed + strays;
}

bool JobTable::take_off_path(const std::shared_ptr<const core::sys::UniqueFd>& jobs,
                             const std::string& id, const std::shared_ptr<JobEntry>& entry) {
  // An id no folder can have (one that would climb out): only its entry goes.
  if (!core::fs::is_plain_name(id)) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (!entry || it == jobs_.end() || it->second != entry) return false;
    jobs_.erase(it);
    return true;
  }
  // No start of the id runs meanwhile: one under way is left to finish, and the folder is looked
  // at again at the next sweep.
  std::optional<StartClaim> claim = try_claim_start(id);
  if (!claim) return false;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    // A stray that a start made a job of, or an entry a later run replaced: not this sweep's.
    const std::shared_ptr<JobEntry> now = it == jobs_.end() ? nullptr : it->second;
    if (now != entry) return false;
    // A stream still reading the job's output keeps it, the whole of it, until it has queued
    // it. Otherwise out of the table in the same step: a submission that found the job and
    // then could not hold its output finds the id free when it looks again (a start of the id
    // waits for the claim).
    if (entry) {
      if (!entry->retire_output()) return false;
      jobs_.erase(it);
    }
  }
  // One rename takes the folder off the id's path before the id may start again: a re-run
  // makes a folder of its own, never one the removal is still emptying.
  auto moved = LeftoverRemover::process().move_aside(jobs->get(), id, jobs);
  if (!moved && moved.error().code != ENOENT) {
    if (entry) {
      entry->restore_output();
      std::lock_guard lock(mu_);
      jobs_.emplace(id, entry);
    }
    return false;
  }
  return true;
}

}  // namespace merovane::agent::jobs
