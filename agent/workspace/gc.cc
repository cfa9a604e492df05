/*
 * Keeps the work directory within its disk space by removing what pools can rebuild or no longer
 * use: warm caches, whole pools whose mirror has gone untouched, excess packs and aged leftovers.
 * A pass lists the directory once and keeps it open, then reaches pool entries through that
 * descriptor, mostly one name at a time without following links. Age is read from modification
 * times, so touch_pool on a mirror is what keeps its pool young. Before changing a pool, a pass
 * takes its locks without waiting and skips the pool when they are held. Candidates are handled
 * oldest first, so the pools used last lose their caches last.
 */
#include "agent/workspace/gc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "agent/workspace/git_runner.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/warm.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/sys/unique_fd.h"
#include "core/text/decimal.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using core::sys::UniqueFd;
using Clock = std::chrono::system_clock;

// O_NOFOLLOW refuses a link only in the last component, so callers pass a single name relative to
// an open directory rather than a longer path.
UniqueFd gc_open_dir(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Clock::time_point gc_mtime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(d));
}

/// Time since `t`; 0 when `t` lies in the future.
std::chrono::seconds gc_age(Clock::time_point now, Clock::time_point t) {
  // Without this a clock set back would give a negative age; a time in the future counts as brand
  // new instead.
  if (t >= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - t);
}

bool gc_lstat(int dirfd, const char* name, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A failed lstat reads as "not a directory", so an entry that vanished meanwhile is simply passed
// over.
bool gc_is_dir_at(int dirfd, const std::string& name) {
  struct stat st {};
  return gc_lstat(dirfd, name.c_str(), st) && S_ISDIR(st.st_mode);
}

bool gc_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct GcWorkEntry {
  std::string name;
  bool is_dir = false;
};

/// The work directory, opened once per pass; its entries as valid text names, with whether each
/// is a directory itself (never through a link).
struct GcWorkListing {
  UniqueFd fd;
  std::vector<GcWorkEntry> entries;
};

std::optional<GcWorkListing> gc_list_work(const WorkspaceManager& manager) {
  GcWorkListing out;
  out.fd = UniqueFd(::open(manager.work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.fd) return std::nullopt;
  // closedir closes the descriptor given to fdopendir, so the listing reads through a duplicate
  // and out.fd stays open for the later calls relative to it.
  int dup = ::fcntl(out.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return std::nullopt;
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names that are not valid UTF-8 never enter the listing, so no pass here considers or removes
    // them.
    if (!core::text::is_valid_utf8(name)) continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      is_dir = gc_is_dir_at(out.fd.get(), name);
    }
    out.entries.push_back(GcWorkEntry{std::move(name), is_dir});
  }
  ::closedir(dir);
  return out;
}

/// A pool's worktree: a directory entry of the work directory that is no mirror, no link and a
/// name a pool may have (side files and moved-aside leftovers are not pools).
bool gc_is_pool_worktree(const GcWorkEntry& e) {
  // check_pool_name yields a value when the name is unfit, hence the negation.
  return e.is_dir && !gc_ends_with(e.name, ".git") && !WorkspaceManager::check_pool_name(e.name);
}

/// A warm cache reached from the worktree one name at a time, never through a link: the
/// directory holding it, open, and its last name.
struct GcCacheRef {
  UniqueFd parent;
  std::string last;
  struct stat st {};
};

// Splits `rel` at the slashes and opens all pieces but the last: for "a/b/c" it opens a, then b
// inside it, and returns b's descriptor with "c" as the last name. A piece that is not a plain
// name, a link on the way, or a last piece that is not itself a directory gives nothing.
std::optional<GcCacheRef> gc_open_cache(int worktree_fd, const std::string& rel) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash yields a final empty piece, which is then
  // checked like the others instead of being ignored.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string piece = rel.substr(start, slash - start);
    if (!core::fs::is_plain_name(piece)) return std::nullopt;
    pieces.push_back(std::move(piece));
    start = slash + 1;
  }
  if (pieces.empty()) return std::nullopt;
  int dup = ::fcntl(worktree_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  GcCacheRef ref;
  ref.parent = UniqueFd(dup);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    UniqueFd next = gc_open_dir(ref.parent.get(), pieces[i].c_str());
    if (!next) return std::nullopt;
    // The assignment closes the previous directory, so only the deepest one stays open.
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
                                          const std::string& pool) {
  UniqueFd worktree = gc_open_dir(work_fd, pool.c_str());
  if (!worktree) return std::nullopt;
  PoolCandidate c;
  c.name = pool;
  for (const auto& w : warm_paths(manager, pool)) {
    // The env render is not a cache: it neither makes a pool a candidate nor gets removed with
    // one.
    if (w == ".env") continue;
    auto ref = gc_open_cache(worktree.get(), w);
    if (!ref) continue;
    c.caches.push_back(w);
    c.newest = std::max(c.newest, gc_mtime(ref->st));
  }
  if (c.caches.empty()) return std::nullopt;
  struct stat mirror {};
  const std::string mirror_name = pool + ".git";
  if (gc_lstat(work_fd, mirror_name.c_str(), mirror) && S_ISDIR(mirror.st_mode)) {
    // A recently touched mirror makes the whole pool young, even when its caches are old.
    c.newest = std::max(c.newest, gc_mtime(mirror));
  }
  return c;
}

std::vector<PoolCandidate> gc_candidates_in(WorkspaceManager& manager, const GcWorkListing& work) {
  std::vector<PoolCandidate> out;
  for (const auto& e : work.entries) {
    if (!gc_is_pool_worktree(e)) continue;
    if (auto c = gc_candidate_of(manager, work.fd.get(), e.name)) out.push_back(std::move(*c));
  }
  // Oldest first, which is the order gc_plan reaps in; pools with equal times keep their listing
  // order.
  std::stable_sort(out.begin(), out.end(), [](const PoolCandidate& a, const PoolCandidate& b) {
    return a.newest < b.newest;
  });
  return out;
}

/// Entries below the directory open as `dirfd`, depth first, links not followed; unreadable
/// directories are passed over.
std::uint64_t gc_count_entries(int dirfd) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return 0;
  }
  std::uint64_t n = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Files, links and directories each count as one; the directory passed in is not counted.
    ++n;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) is_dir = gc_is_dir_at(::dirfd(dir), e->d_name);
    if (!is_dir) continue;
    UniqueFd sub = gc_open_dir(::dirfd(dir), e->d_name);
    if (sub) n += gc_count_entries(sub.get());
  }
  ::closedir(dir);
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

std::uint64_t gc_sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<GcClaim> try_lock_pool(WorkspaceManager& manager, const std::string& pool) {
  return try_claim_gc(manager, pool);
}

// Sets the mirror's times to now, the sign of use that gc_candidate_of and gc_reap_untouched read.
// A link is touched itself, not its target, and a failure is ignored, so a pool without a mirror
// is left as it is.
void touch_pool(WorkspaceManager& manager, const std::string& pool) {
  if (WorkspaceManager::check_pool_name(pool)) return;
  (void)::utimensat(AT_FDCWD, manager.mirror_path(pool).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

std::vector<PoolCandidate> pool_candidates(WorkspaceManager& manager) {
  auto work = gc_list_work(manager);
  if (!work) return {};
  return gc_candidates_in(manager, *work);
}

// Decides first, then removes. It measures free space, sorts candidates into eligible and young,
// and adds up what the eligible caches hold. Unless space is low, it stands down when that sum
// cannot cover the deficit; otherwise it removes caches pool by pool until the goal is met.
GcOutcome gc_plan(WorkspaceManager& manager, std::uint64_t target_kib,
                  const FreeSpaceMeasure& measure, const CacheSizer& sizer) {
  auto work = gc_list_work(manager);
  if (!work) return {};
  std::vector<PoolCandidate> candidates = gc_candidates_in(manager, *work);
  auto free = measure();
  // An unknown amount of free space is not treated as low: nothing is removed on a guess.
  if (!free) {
    MV_WARN(kTarget, "gc: free space is unmeasurable - standing down (nothing touched)", {});
    GcOutcome none;
    none.stood_down = true;
    return none;
  }
  const bool low = *free < kLowSpaceKib;
  const std::chrono::seconds floor = low ? kLowSpaceAgeFloor : kAgeFloor;
  const auto now = Clock::now();
  // Points into `candidates`, which must not grow or be reordered from here on.
  std::vector<const PoolCandidate*> eligible;
  std::uint64_t young = 0;
  for (const auto& c : candidates) {
    // A time ahead of the clock counts as young, so a clock change does not expose a pool.
    if (c.newest <= now && now - c.newest >= floor) {
      eligible.push_back(&c);
    } else {
      ++young;
    }
  }
  GcOutcome out;
  out.skipped_young = young;
  // Low space goes on even when the caller's target is already met.
  if (!low && *free >= target_kib) return out;

  // When space is low and every pool is too young, all candidates come into play, but the loop
  // below stops after one pool has been reaped.
  const bool emergency = low && eligible.empty();
  std::vector<const PoolCandidate*> pools = eligible;
  if (emergency) {
    for (const auto& c : candidates) pools.push_back(&c);
  }
  std::uint64_t reclaimable = 0;
  for (const auto* p : pools) {
    const fs::path worktree = manager.worktree_path(p->name);
    // A cache the sizer cannot measure adds nothing, so the estimate errs towards standing down.
    for (const auto& cache : p->caches) reclaimable += sizer(worktree / cache).value_or(0);
  }
  const std::uint64_t goal = low ? kLowSpaceKib : target_kib;
  out.reclaimable_kib = reclaimable;
  out.deficit_kib = gc_sub_sat(goal, *free);
  // With a goal of 1000 KiB and 400 free the deficit is 600; if the caches hold only 500, nothing
  // is removed. When space is low this test is skipped, because any gain is worth the rebuilds.
  if (!low && reclaimable < out.deficit_kib) {
    std::string why;
    if (pools.empty() && young != 0) {
      why = "every cache belongs to a lane that used it within the age floor";
    } else if (reclaimable == 0) {
      why = "there are no reclaimable caches here at all";
    } else {
      why = "the eligible caches are smaller than the deficit";
    }
    // Sizes are kept in KiB and logged in MiB: the shift by 10 turns 2048 into 2.
    MV_WARN(kTarget, "gc: stood down - reclaiming would cost rebuilds and still miss the floor",
            {{"reclaimable_mb", reclaimable >> 10},
             {"deficit_mb", out.deficit_kib >> 10},
             {"skipped_young", young},
             {"why", why}});
    out.stood_down = true;
    return out;
  }

  for (const auto* p : pools) {
    // Measured again before each pool, so reaping ends as soon as the goal is reached, whoever
    // freed the space. A failed measurement ends it too.
    auto now_free = measure();
    if (!now_free || *now_free >= goal || (emergency && out.reaped >= 1)) break;
    // The job slot comes first, then the lease, and neither is waited for. Both are held until the
    // end of this iteration, so they cover the walk and the removal.
    auto slot = manager.job_slot(p->name)->try_acquire();
    if (!slot) {
      MV_INFO(kTarget, "gc: pool busy (job slot held), skipped", {{"pool", p->name}});
      ++out.busy;
      continue;
    }
    auto lease = manager.pool_lease(p->name)->try_lock();
    if (!lease) {
      slot->release();
      MV_INFO(kTarget, "gc: pool busy (lease held), skipped", {{"pool", p->name}});
      ++out.busy;
      continue;
    }
    // Walked again under the locks: the tree may have changed since the listing.
    UniqueFd worktree = gc_open_dir(work->fd.get(), p->name.c_str());
    if (!worktree) continue;
    std::vector<GcCacheRef> refs;
    std::vector<std::string> names;
    std::uint64_t inodes = 0;
    for (const auto& cache : p->caches) {
      auto ref = gc_open_cache(worktree.get(), cache);
      if (!ref) continue;
      UniqueFd inside = gc_open_dir(ref->parent.get(), ref->last.c_str());
      // Counted before the removal, since afterwards there is nothing left to count.
      if (inside) inodes += gc_count_entries(inside.get());
      // `refs` and `names` grow together; the removal loop relies on equal indexes naming the same
      // cache.
      refs.push_back(std::move(*ref));
      names.push_back(cache);
    }
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      // Removes by name inside the directory held open, so renaming a parent meanwhile cannot lead
      // the removal elsewhere.
      auto r = core::fs::remove_tree_at(refs[i].parent.get(), refs[i].last);
      if (!r) {
        MV_WARN(kTarget, "gc: remove failed",
                {{"pool", p->name},
                 {"dir", (manager.worktree_path(p->name) / names[i]).string()},
                 {"error", r.error().text()}});
        continue;
      }
      removed.push_back(names[i]);
    }
    if (!removed.empty()) {
      MV_WARN(kTarget, "gc: removed the pool's warm caches (disk below floor)",
              {{"pool", p->name}, {"caches", gc_join_names(removed)}, {"inodes", inodes}});
      // A pool counts once, however many of its caches went.
      ++out.reaped;
      out.inodes += inodes;
      // In an emergency the reaped pool had been counted as young: with three young pools and one
      // reaped, the outcome reads two skipped and one reaped.
      if (emergency && out.skipped_young > 0) --out.skipped_young;
    }
  }
  return out;
}

// Removes whole pools, worktree and mirror, judged by the mirror's time alone. A worktree without
// a mirror directory has no such time and is left alone.
std::uint64_t gc_reap_untouched(WorkspaceManager& manager, std::chrono::seconds max_age) {
  auto work = gc_list_work(manager);
  if (!work) return 0;
  const auto now = Clock::now();
  std::vector<std::pair<std::string, Clock::time_point>> old;
  for (const auto& e : work->entries) {
    if (!gc_is_pool_worktree(e)) continue;
    struct stat mirror {};
    const std::string mirror_name = e.name + ".git";
    if (!gc_lstat(work->fd.get(), mirror_name.c_str(), mirror) || !S_ISDIR(mirror.st_mode)) {
      continue;
    }
    const auto t = gc_mtime(mirror);
    if (gc_age(now, t) >= max_age) old.emplace_back(e.name, t);
  }
  std::stable_sort(old.begin(), old.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::uint64_t count = 0;
  for (const auto& [pool, t] : old) {
    auto claim = try_lock_pool(manager, pool);
    if (!claim) continue;
    // The two removals are independent: one failing does not stop the other, and either success
    // counts the pool as reaped.
    bool any = false;
    if (core::fs::remove_tree_at(work->fd.get(), pool)) any = true;
    if (core::fs::remove_tree_at(work->fd.get(), pool + ".git")) any = true;
    if (any) {
      MV_WARN(kTarget, "gc: reaped a pool no client has touched", {{"pool", pool}});
      ++count;
    }
  }
  return count;
}

// Repacks at most one pool a call: the one whose mirror has the most packs, provided it has more
// than `min_packs`. With a minimum of 10 and mirrors holding 10, 14 and 14, the first listed with
// 14 is chosen. If that pool is busy the call returns nothing rather than trying the next.
std::optional<std::pair<std::string, std::uint64_t>> gc_repack(WorkspaceManager& manager,
                                                               unsigned min_packs) {
  auto work = gc_list_work(manager);
  if (!work) return std::nullopt;
  std::optional<std::pair<std::string, std::uint64_t>> chosen;
  for (const auto& e : work->entries) {
    if (!e.is_dir || !gc_ends_with(e.name, ".git")) continue;
    std::uint64_t packs = 0;
    UniqueFd mirror = gc_open_dir(work->fd.get(), e.name.c_str());
    UniqueFd objects = mirror ? gc_open_dir(mirror.get(), "objects") : UniqueFd();
    UniqueFd pack = objects ? gc_open_dir(objects.get(), "pack") : UniqueFd();
    if (pack) {
      DIR* dir = ::fdopendir(pack.release());
      if (dir != nullptr) {
        while (struct dirent* d = ::readdir(dir)) {
          // Only the packs themselves count, not the index files beside them.
          if (gc_ends_with(d->d_name, ".pack")) ++packs;
        }
        ::closedir(dir);
      }
    }
    if (packs > min_packs && (!chosen || packs > chosen->second)) {
      // Drops the four characters of ".git" to get the pool's name.
      chosen.emplace(e.name.substr(0, e.name.size() - 4), packs);
    }
  }
  if (!chosen) return std::nullopt;
  auto claim = try_lock_pool(manager, chosen->first);
  if (!claim) return std::nullopt;
  // Unreachable objects go to a cruft pack and are dropped only past the hour the mirrors keep
  // them for: a push landing during the repack, or a commit unreferenced a moment ago, survives.
  const std::vector<std::string> args{"repack", "-d", "--cruft", "--cruft-expiration=1.hour.ago",
                                      "--quiet"};
  const GitScope scope = pool_scope(manager);
  // The mirror's repack decides the result; the worktree's, which follows under the same claim,
  // may fail without changing it.
  if (!git_command(manager.mirror_path(chosen->first), args, scope)) return std::nullopt;
  if (gc_is_dir_at(work->fd.get(), chosen->first)) {
    (void)git_command(manager.worktree_path(chosen->first), args, scope);
  }
  return chosen;
}

// Works in two steps: aged leftovers are removed during the listing, then each pool with both
// worktree and mirror is checked for a stale index.lock and old outgoing refs. The returned count
// adds up all three kinds.
std::uint64_t heal_leftovers(WorkspaceManager& manager, std::chrono::seconds max_age) {
  auto work = gc_list_work(manager);
  if (!work) return 0;
  const auto now = Clock::now();
  const int work_fd = work->fd.get();
  std::uint64_t count = 0;
  std::vector<std::string> pools;
  for (const auto& e : work->entries) {
    std::optional<std::string> owner;
    // The owner is what precedes the marker: "web.shell-env-1" and "web.git.broken-1" both belong
    // to "web", whose claim is needed before the leftover goes. Directories that clear_env_name
    // moves aside are found here.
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
      if (core::fs::remove_tree_at(work_fd, e.name)) {
        MV_WARN(kTarget, "gc: reaped an aged heal leftover", {{"pool", *owner}, {"leftover", e.name}});
        ++count;
      }
      // A leftover is never also treated as a pool, whether or not it was removed.
      continue;
    }
    if (gc_is_pool_worktree(e) && gc_is_dir_at(work_fd, e.name + ".git")) pools.push_back(e.name);
  }
  const GitScope scope = pool_scope(manager);
  for (const auto& pool : pools) {
    auto claim = try_lock_pool(manager, pool);
    if (!claim) continue;
    // The worktree's own .git, never one a link points at.
    UniqueFd worktree = gc_open_dir(work_fd, pool.c_str());
    UniqueFd dotgit = worktree ? gc_open_dir(worktree.get(), ".git") : UniqueFd();
    struct stat st {};
    // gc_age gives 0 for a time in the future, which would pass a `max_age` of 0, so the time is
    // also compared with now. The claim taken above keeps the check and the unlink apart from work
    // that takes the same locks.
    if (dotgit && gc_lstat(dotgit.get(), "index.lock", st) && S_ISREG(st.st_mode) &&
        gc_age(now, gc_mtime(st)) >= max_age && gc_mtime(st) <= now &&
        ::unlinkat(dotgit.get(), "index.lock", 0) == 0) {
      MV_WARN(kTarget, "gc: removed a stale index.lock no job held", {{"pool", pool}});
      ++count;
    }
    const fs::path mirror = manager.mirror_path(pool);
    const std::vector<std::string> list{"for-each-ref", "--format=%(refname) %(committerdate:unix)",
                                        "refs/merovane/outgoing/"};
    auto refs = git_command(mirror, list, scope);
    if (!refs) continue;
    // The views below point into the output held by `refs`, which outlives the loop.
    std::string_view rest = *refs;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // A last line without a newline leaves nothing over, which ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      auto blank = line.find(' ');
      if (blank == std::string_view::npos) continue;
      std::string_view date = line.substr(blank + 1);
      while (!date.empty() && (date.front() == ' ' || date.front() == '\t')) date.remove_prefix(1);
      while (!date.empty() && (date.back() == ' ' || date.back() == '\t' || date.back() == '\r')) {
        date.remove_suffix(1);
      }
      // The date only has to be a number for the line to be accepted; its value plays no part in
      // the age.
      if (!core::text::parse_decimal<std::uint64_t>(date)) continue;
      const std::string name(line.substr(0, blank));
      // The name is about to be joined to the mirror's path and handed to a deletion, so its
      // prefix is checked again here.
      if (name.rfind("refs/merovane/outgoing/", 0) != 0) continue;
      // Snapshot commits all carry the same fixed date, so a ref is aged by its loose file, which
      // the capture sets to now at every push; a packed ref has no such time and stays.
      struct stat ref_st {};
      if (::lstat((mirror / name).c_str(), &ref_st) != 0 || !S_ISREG(ref_st.st_mode)) continue;
      const auto t = gc_mtime(ref_st);
      if (t > now || now - t < max_age) continue;
      const std::vector<std::string> del{"update-ref", "-d", name};
      // Deleted through git rather than by unlinking the loose file, so a packed entry of the same
      // ref goes as well.
      if (git_command(mirror, del, scope)) ++count;
    }
  }
  return count;
}

}  // namespace merovane::agent::workspace
