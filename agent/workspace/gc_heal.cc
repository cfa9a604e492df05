#include "agent/workspace/gc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/jobs/leftovers.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/pool_git_files.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/work_listing.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"
#include "core/text/decimal.h"

// The healing of what failed repairs and crashed git commands leave behind: moved-aside
// leftovers, stale index.lock files, stale outgoing refs.

namespace merovane::agent::workspace {

namespace fs = std::filesystem;
using core::sys::UniqueFd;

namespace {

/// Removes the private index files and locks a daemon left in a worktree's `.git` when it ended
/// mid-computation. Called under the pool's job slot and exclusive lease, when no computation of
/// this daemon runs on the pool: every such file there is stale. The count removed.
std::uint64_t drop_stale_private_indexes(int dotgit, const std::string& pool) {
  std::vector<std::string> stale;
  if (auto dir = core::fs::DirReader::open_at(dotgit)) {
    while (auto e = dir->next_entry()) {
      if (is_private_index_name(e->name)) stale.emplace_back(e->name);
    }
  }
  std::uint64_t removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dotgit, name.c_str(), 0) == 0) ++removed;
  }
  if (removed != 0) {
    MV_WARN(kTarget, "gc: removed private index files a stopped daemon left",
            {{"pool", pool}, {"files", removed}});
  }
  return removed;
}

}  // namespace

std::uint64_t heal_leftovers(WorkspaceManager& manager, std::chrono::seconds max_age) {
  auto work = gc_list_work(manager);
  if (!work) return 0;
  const auto now = GcClock::now();
  const int work_fd = work->fd.get();
  // The remover's own hold on the work folder, for as long as its removals there take.
  auto remover_work = std::make_shared<const UniqueFd>(::fcntl(work_fd, F_DUPFD_CLOEXEC, 0));
  // What a stop interrupted: the remover finishes it.
  if (*remover_work) (void)jobs::LeftoverRemover::process().queue_found(remover_work);
  std::uint64_t count = 0;
  std::vector<PoolName> pools;
  for (const auto& e : work->entries) {
    std::optional<std::string> owner;
    if (auto at = e.name.rfind(".shell-"); at != std::string::npos) {
      owner = e.name.substr(0, at);
    } else if (auto at2 = e.name.rfind(".git.broken-"); at2 != std::string::npos) {
      owner = e.name.substr(0, at2);
    }
    if (owner) {
      struct stat st {};
      if (!gc_lstat(work_fd, e.name.c_str(), st)) continue;
      const auto t = gc_mtime(st);
      if (t > now || now - t < max_age) continue;
      auto claim = try_lock_pool(manager, *owner);
      if (!claim) continue;
      // Its size is a job's to decide (a tree left as `.env`): it goes to the remover under a
      // name of its own and is removed apart from the pool, whose claim ends with the rename.
      if (jobs::LeftoverRemover::process().move_aside(work_fd, e.name, remover_work)) {
        MV_WARN(kTarget, "gc: reaped an aged heal leftover", {{"pool", *owner}, {"leftover", e.name}});
        ++count;
      }
      continue;
    }
    std::optional<PoolName> pool = gc_pool_of(e);
    if (pool && gc_is_dir_at(work_fd, e.name + ".git")) pools.push_back(std::move(*pool));
  }
  const GitScope pools_scope = pool_scope(manager);
  for (const auto& name : pools) {
    const std::string& pool = name.str();
    auto claim = try_lock_pool(manager, pool);
    if (!claim) continue;
    // The worktree's own .git, never one a link points at.
    UniqueFd worktree = gc_open_dir(work_fd, pool.c_str());
    UniqueFd dotgit = worktree ? gc_open_dir(worktree.get(), ".git") : UniqueFd();
    struct stat st {};
    if (dotgit && gc_lstat(dotgit.get(), "index.lock", st) && S_ISREG(st.st_mode) &&
        gc_age(now, gc_mtime(st)) >= max_age && gc_mtime(st) <= now &&
        ::unlinkat(dotgit.get(), "index.lock", 0) == 0) {
      MV_WARN(kTarget, "gc: removed a stale index.lock no job held", {{"pool", pool}});
      ++count;
    }
    if (dotgit) count += drop_stale_private_indexes(dotgit.get(), pool);
    auto mirror = hold_mirror_at(work_fd, pool, manager.mirror_path(pool));
    // Git lists every ref: one that is not a plain file waits for the pool's next apply.
    if (!mirror || special_git_entry(mirror->get())) continue;
    const GitScope scope = pools_scope.at(mirror->get(), GitFolder::bare);
    const std::vector<std::string> list{"for-each-ref", "--format=%(refname) %(committerdate:unix)",
                                        "refs/merovane/outgoing/"};
    auto refs = git_command(kHeldFolder, list, scope);
    if (!refs) continue;
    std::string_view rest = *refs;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string_view date = line.substr(blank + 1);
      while (!date.empty() && (date.front() == ' ' || date.front() == '\t')) date.remove_prefix(1);
      while (!date.empty() && (date.back() == ' ' || date.back() == '\t' || date.back() == '\r')) {
        date.remove_suffix(1);
      }
      if (!core::text::parse_decimal<std::uint64_t>(date)) continue;
      const std::string name(line.substr(0, blank));
      if (name.rfind("refs/merovane/outgoing/", 0) != 0) continue;
      // Snapshot commits all carry the same fixed date, so a ref is aged by its loose file, which
      // the capture sets to now at every push; a packed ref has no such time and stays.
      struct stat ref_st {};
      if (::fstatat(mirror->get(), name.c_str(), &ref_st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(ref_st.st_mode)) {
        continue;
      }
      const auto t = gc_mtime(ref_st);
      if (t > now || now - t < max_age) continue;
      const std::vector<std::string> del{"update-ref", "-d", name};
      if (git_command(kHeldFolder, del, scope)) ++count;
    }
  }
  return count;
}

}  // namespace merovane::agent::workspace
