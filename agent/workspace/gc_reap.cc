/*
 * Keeps the last-use time of a pool in the modification time of its mirror folder and removes
 * pools by it. touch_pool renews that time; gc_reap_untouched lists the work folder, collects
 * pools whose mirror is old enough, then claims and deletes them one by one.
 */
#include "agent/workspace/gc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/work_listing.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"

// The age of a pool and the removal of pools no client has touched for long.

namespace merovane::agent::workspace {

// The null times argument stamps the mirror with the current time, restarting its age; a failure
// is ignored, so a missing mirror is neither created nor reported.
void touch_pool(WorkspaceManager& manager, const PoolName& pool) {
  // In the held work folder: its name may lead elsewhere by now.
  auto work = open_work_folder(manager);
  if (!work) return;
  const std::string mirror = pool.str() + ".git";
  (void)::utimensat(work->get(), mirror.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::uint64_t gc_reap_untouched(WorkspaceManager& manager, std::chrono::seconds max_age) {
  auto work = gc_list_work(manager);
  if (!work) return 0;
  const auto now = GcClock::now();
  std::vector<std::pair<PoolName, GcClock::time_point>> old;
  for (const auto& e : work->entries) {
    std::optional<PoolName> pool = gc_pool_of(e);
    if (!pool) continue;
    struct stat mirror {};
    const std::string mirror_name = e.name + ".git";
    // Age comes from the mirror alone: a pool whose mirror is missing or not a directory is left
    // in place.
    if (!gc_lstat(work->fd.get(), mirror_name.c_str(), mirror) || !S_ISDIR(mirror.st_mode)) {
      continue;
    }
    const auto t = gc_mtime(mirror);
    // The limit is inclusive: with a max_age of 3600 s, a pool aged exactly 3600 s is collected.
    if (gc_age(now, t) >= max_age) old.emplace_back(std::move(*pool), t);
  }
  // Oldest pools go first; equal times keep their listing order.
  std::stable_sort(old.begin(), old.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::uint64_t count = 0;
  for (const auto& [name, t] : old) {
    const std::string& pool = name.str();
    auto claim = try_lock_pool(manager, pool);
    // A pool that cannot be claimed is passed over, uncounted, and the loop goes on.
    if (!claim) continue;
    bool any = false;
    if (core::fs::remove_tree_at(work->fd.get(), pool)) any = true;
    if (core::fs::remove_tree_at(work->fd.get(), pool + ".git")) any = true;
    // Worktree and mirror count as one pool, even when just one of them was removed.
    if (any) {
      MV_WARN(kTarget, "gc: reaped a pool no client has touched", {{"pool", pool}});
      ++count;
    }
  }
  return count;
}

}  // namespace merovane::agent::workspace
