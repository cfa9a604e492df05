/*
 * Frees disk space by deleting whole warm caches, pool by pool, from the one idle longest.
 * `gc_plan` lists the work directory once, turns each pool with a cache into a candidate, sorts by
 * time, then picks an age floor and a goal from the first free-space reading. Listing and sizing
 * run without locks, so each pool is claimed and its caches are opened afresh just before removal.
 * The work directory's descriptor stays open throughout, and the removals start from directories
 * reached through it.
 */
#include "agent/workspace/gc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/warm.h"
#include "agent/workspace/work_listing.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"

// The cache collection: whole warm caches of the least recently used pools, when the disk runs
// short.

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using core::sys::UniqueFd;

/// A warm cache reached from the worktree one name at a time, never through a link: the
/// directory holding it, open, and its last name.
struct GcCacheRef {
  // Held open so that the removal acts on the directory that was walked, even if a name above it
  // changes meanwhile.
  UniqueFd parent;
  std::string last;
  // Taken without following a link; its modification time feeds the pool's age.
  struct stat st {};
};

// Splits `rel` at each slash and opens one directory per piece. For "a/b/c" it opens a, then b
// inside it, and leaves c as `last`. Gives none when a piece is not a plain name, a directory
// cannot be opened, or the last piece is not a directory.
std::optional<GcCacheRef> gc_open_cache(int worktree_fd, const std::string& rel) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string piece = rel.substr(start, slash - start);
    if (!core::fs::is_plain_name(piece)) return std::nullopt;
    pieces.push_back(std::move(piece));
    start = slash + 1;
  }
  if (pieces.empty()) return std::nullopt;
  // A duplicate, because `parent` closes what it owns and the caller goes on using `worktree_fd`
  // for its other caches.
  int dup = ::fcntl(worktree_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  GcCacheRef ref;
  ref.parent = UniqueFd(dup);
  // Stops before the last piece, which is looked at but not opened: the remover needs its parent
  // and its name.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    UniqueFd next = gc_open_dir(ref.parent.get(), pieces[i].c_str());
    if (!next) return std::nullopt;
    ref.parent = std::move(next);
  }
  ref.last = pieces.back();
  if (!gc_lstat(ref.parent.get(), ref.last.c_str(), ref.st) || !S_ISDIR(ref.st.st_mode)) {
    return std::nullopt;
  }
  return ref;
}

/// The pool's existing caches (relative names) and the latest of their and the mirror's times.
std::optional<PoolCandidate> gc_candidate_of(WorkspaceManager& manager, int work_fd,
                                             const PoolName& pool) {
  UniqueFd worktree = gc_open_dir(work_fd, pool.str().c_str());
  if (!worktree) return std::nullopt;
  PoolCandidate c{pool, {}, {}};
  for (const auto& w : warm_paths(manager, pool.str())) {
    if (w == ".env") continue;
    auto ref = gc_open_cache(worktree.get(), w);
    if (!ref) continue;
    c.caches.push_back(w);
    c.newest = std::max(c.newest, gc_mtime(ref->st));
  }
  if (c.caches.empty()) return std::nullopt;
  // The mirror's time counts too: a pool used just now may have caches whose own directories have
  // not changed for days.
  struct stat mirror {};
  const std::string mirror_name = pool.str() + ".git";
  if (gc_lstat(work_fd, mirror_name.c_str(), mirror) && S_ISDIR(mirror.st_mode)) {
    c.newest = std::max(c.newest, gc_mtime(mirror));
  }
  return c;
}

std::vector<PoolCandidate> gc_candidates_in(WorkspaceManager& manager, const GcWorkListing& work) {
  std::vector<PoolCandidate> out;
  for (const auto& e : work.entries) {
    std::optional<PoolName> pool = gc_pool_of(e);
    if (!pool) continue;
    if (auto c = gc_candidate_of(manager, work.fd.get(), *pool)) out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const PoolCandidate& a, const PoolCandidate& b) {
    return a.newest < b.newest;
  });
  return out;
}

/// Entries below the directory open as `dirfd`, depth first, links not followed; unreadable
/// directories are passed over.
std::uint64_t gc_count_entries(int dirfd) {
  // An entry is counted before it is entered, and the starting directory is not counted: a file
  // plus a subdirectory holding one file gives 3.
  auto dir = core::fs::DirReader::open_at(dirfd);
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (auto e = dir->next_entry()) {
    ++n;
    if (!dir->is_dir(*e)) continue;
    std::string name(e->name);
    UniqueFd sub = gc_open_dir(dir->fd(), name.c_str());
    if (sub) n += gc_count_entries(sub.get());
  }
  return n;
}

std::string gc_join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Stops at 0 where unsigned subtraction would wrap: 5 less 8 gives 0.
std::uint64_t gc_sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<PoolCandidate> pool_candidates(WorkspaceManager& manager) {
  auto work = gc_list_work(manager);
  if (!work) return {};
  return gc_candidates_in(manager, *work);
}

GcOutcome gc_plan(WorkspaceManager& manager, std::uint64_t target_kib,
                  const FreeSpaceMeasure& measure, const CacheSizer& sizer) {
  auto work = gc_list_work(manager);
  if (!work) return {};
  std::vector<PoolCandidate> candidates = gc_candidates_in(manager, *work);
  auto free = measure();
  if (!free) {
    MV_WARN(kTarget, "gc: free space is unmeasurable - standing down (nothing touched)", {});
    GcOutcome none;
    none.stood_down = true;
    return none;
  }
  const bool low = *free < kLowSpaceKib;
  const std::chrono::seconds floor = low ? kLowSpaceAgeFloor : kAgeFloor;
  const auto now = GcClock::now();
  std::vector<const PoolCandidate*> eligible;
  std::uint64_t young = 0;
  for (const auto& c : candidates) {
    // A time in the future counts as young, so a clock set back does not make a pool eligible.
    if (c.newest <= now && now - c.newest >= floor) {
      // Points into `candidates`, which must not grow or be reordered from here on.
      eligible.push_back(&c);
    } else {
      ++young;
    }
  }
  GcOutcome out;
  out.skipped_young = young;
  // Returns before any cache is sized, as sizing may walk whole trees. Below the low-space line
  // the work goes on even if a smaller target is already met.
  if (!low && *free >= target_kib) return out;

  // Low on space with no pool past even the short floor: the young pools become eligible, but the
  // loop below stops after one is reaped.
  const bool emergency = low && eligible.empty();
  std::vector<const PoolCandidate*> pools = eligible;
  if (emergency) {
    for (const auto& c : candidates) pools.push_back(&c);
  }
  std::uint64_t reclaimable = 0;
  for (const auto* p : pools) {
    const fs::path worktree = manager.worktree_path(p->name.str());
    for (const auto& cache : p->caches) reclaimable += sizer(worktree / cache).value_or(0);
  }
  const std::uint64_t goal = low ? kLowSpaceKib : target_kib;
  out.reclaimable_kib = reclaimable;
  out.deficit_kib = gc_sub_sat(goal, *free);
  // With 30 GiB free, a target of 40 and 6 GiB of caches, the deficit of 10 cannot be met, so
  // nothing is removed. Below the line, any gain is worth having and this check is skipped.
  if (!low && reclaimable < out.deficit_kib) {
    std::string why;
    if (pools.empty() && young != 0) {
      why = "every cache belongs to a lane that used it within the age floor";
    } else if (reclaimable == 0) {
      why = "there are no reclaimable caches here at all";
    } else {
      why = "the eligible caches are smaller than the deficit";
    }
    MV_WARN(kTarget, "gc: stood down - reclaiming would cost rebuilds and still miss the floor",
            {{"reclaimable_mb", reclaimable >> 10},
             {"deficit_mb", out.deficit_kib >> 10},
             {"skipped_young", young},
             {"why", why}});
    out.stood_down = true;
    return out;
  }

  for (const auto* p : pools) {
    // Measured again for each pool, so that no more caches go than the goal needs; a failed
    // reading ends the run. In an emergency a busy pool does not use up the single removal.
    auto now_free = measure();
    if (!now_free || *now_free >= goal || (emergency && out.reaped >= 1)) break;
    auto slot = manager.job_slot(p->name.str())->try_acquire();
    if (!slot) {
      MV_INFO(kTarget, "gc: pool busy (job slot held), skipped", {{"pool", p->name.str()}});
      ++out.busy;
      continue;
    }
    auto lease = manager.pool_lease(p->name.str())->try_lock();
    if (!lease) {
      // Without the lease the pool is not worked on, so its job slot is given back at once.
      slot->release();
      MV_INFO(kTarget, "gc: pool busy (lease held), skipped", {{"pool", p->name.str()}});
      ++out.busy;
      continue;
    }
    // Walked again under the locks: the tree may have changed since the listing.
    UniqueFd worktree = gc_open_dir(work->fd.get(), p->name.str().c_str());
    if (!worktree) continue;
    // `refs` and `names` grow together, so index i means the same cache in both even when one has
    // vanished and is skipped. Entries are counted here because they cannot be once the tree is
    // gone.
    std::vector<GcCacheRef> refs;
    std::vector<std::string> names;
    std::uint64_t inodes = 0;
    for (const auto& cache : p->caches) {
      auto ref = gc_open_cache(worktree.get(), cache);
      if (!ref) continue;
      UniqueFd inside = gc_open_dir(ref->parent.get(), ref->last.c_str());
      if (inside) inodes += gc_count_entries(inside.get());
      refs.push_back(std::move(*ref));
      names.push_back(cache);
    }
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto r = core::fs::remove_tree_at(refs[i].parent.get(), refs[i].last);
      if (!r) {
        MV_WARN(kTarget, "gc: remove failed",
                {{"pool", p->name.str()},
                 {"dir", (manager.worktree_path(p->name.str()) / names[i]).string()},
                 {"error", r.error().text()}});
        // One failure does not spare the pool's other caches; the pool counts as reaped if at
        // least one was removed.
        continue;
      }
      removed.push_back(names[i]);
    }
    if (!removed.empty()) {
      MV_WARN(kTarget, "gc: removed the pool's warm caches (disk below floor)",
              {{"pool", p->name.str()}, {"caches", gc_join_names(removed)}, {"inodes", inodes}});
      ++out.reaped;
      out.inodes += inodes;
      // This pool was counted as young above; once reaped it is no longer a skipped one, so 3
      // young pools with one reaped are reported as 2.
      if (emergency && out.skipped_young > 0) --out.skipped_young;
    }
  }
  return out;
}

}  // namespace merovane::agent::workspace
