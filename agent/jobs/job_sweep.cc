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
  // Through the directory held since start-up: a link a job put in its place leads to someone
  // else's files, whose old entries would otherwise count as strays.
  auto held = jobs_fd();
  const int jobs = held ? (*held)->get() : -1;
  for (const auto& id : remove) {
    {
      std::lock_guard lock(mu_);
      jobs_.erase(id);
    }
    if (jobs >= 0) (void)core::fs::remove_tree_at(jobs, id);
  }
  if (jobs < 0) return remove.size();

  std::set<std::string, std::less<>> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : jobs_) known.insert(id);
  }
  // Leftovers moved aside are the remover's: one a removal failed on is queued again.
  (void)LeftoverRemover::process().queue_found(*held);
  auto dir = core::fs::DirReader::open_at(jobs);
  if (!dir) return remove.size();
  const std::vector<std::string> names = dir->names();
  const std::uint64_t now_s = now / 1000;
  std::size_t strays = 0;
  for (const auto& name : names) {
    if (!core::text::is_valid_utf8(name) || known.count(name) != 0) continue;
    if (is_leftover_name(name)) continue;
    struct stat st {};
    if (::fstatat(jobs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::uint64_t mtime = st.st_mtime > 0 ? static_cast<std::uint64_t>(st.st_mtime) : 0;
    if (now_s > mtime && now_s - mtime > stray_life) {
      (void)core::fs::remove_tree_at(jobs, name);
      ++strays;
    }
  }
  return remove.size() + strays;
}

}  // namespace merovane::agent::jobs
