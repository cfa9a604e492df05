#include "agent/workspace/repo_upkeep.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/workspace/gc.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/pool_git_files.h"
#include "agent/workspace/tree_id.h"
#include "core/fs/atomic_file.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

namespace fs = std::filesystem;
using core::sys::UniqueFd;

namespace {

bool upkeep_exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool upkeep_is_file_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

/// Moves the entry `name` of the work folder held as `work` (a link as a link, never followed)
/// to `<name><suffix><secs>` there; the new path, or the refusal.
tl::expected<fs::path, WorkspaceRefusal> move_aside(int work, const fs::path& path,
                                                    std::string_view suffix) {
  const std::string name = path.filename().string();
  const std::string aside = fmt::format("{}{}{}", name, suffix, core::state::now_ts());
  if (::renameat(work, name.c_str(), work, aside.c_str()) != 0) {
    return tl::unexpected(internal_refusal(
        fmt::format("move aside {}: {}", path.string(), core::sys::errno_text(errno))));
  }
  return path.parent_path() / aside;
}

void pin_gc_settings(int git_dir, const GitScope& scope) {
  // The worktree's config is within a job's reach: a FIFO or a huge file there is not read (the
  // settings are then written again, which git does on its own terms).
  core::fs::UntrustedReadOptions options;
  options.max_bytes = std::size_t{1} << 20;
  options.follow_last_link = false;
  auto read = core::fs::read_untrusted_at(git_dir, "config", options);
  if (read && read->bytes.find("autoPackLimit = 0") != std::string::npos &&
      read->bytes.find("pruneExpire = 1.hour.ago") != std::string::npos) {
    return;
  }
  for (auto [key, value] : {std::pair{"gc.auto", "0"}, std::pair{"gc.autoPackLimit", "0"},
                            std::pair{"gc.pruneExpire", "1.hour.ago"}}) {
    std::vector<std::string> args{"config", key, value};
    (void)git_command(kHeldFolder, args, scope);
  }
}

/// `heal_pool_git` of the worktree `.git` held as `git_dir`, logged when it rebuilt anything.
/// False when it could not: the worktree is then made again as one that is not a repository.
bool heal_worktree_git(const std::string& pool, int git_dir) {
  auto heal = heal_pool_git(git_dir, pool);
  if (!heal) {
    MV_WARN(kTarget, "the pool's git could not be rebuilt in place - making the worktree again",
            {{"repo", pool}, {"error", heal.error()}});
    return false;
  }
  if (!heal->rebuilt.empty()) {
    std::string names;
    for (const auto& n : heal->rebuilt) names += (names.empty() ? "" : ", ") + n;
    MV_WARN(kTarget, "rebuilt what the pool's git could not use", {{"repo", pool}, {"rebuilt", names}});
  }
  return true;
}

/// A mirror (held as `mirror`) whose configuration is not a plain file is made a repository
/// again: git would open it and wait.
void heal_mirror_config(int mirror, const GitScope& scope) {
  struct stat st {};
  if (::fstatat(mirror, "config", &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return;
  if (!core::fs::remove_tree_at(mirror, "config")) return;
  std::vector<std::string> args{"init", "--bare", "--quiet", "."};
  (void)git_command(kHeldFolder, args, scope.at(mirror, GitFolder::plain));
}

/// A folder made afresh in the work folder held as `work`, as the entry `name`, and held: git
/// builds a repository there, in a folder no name a job could have swapped led it to, and the
/// repository is put in place (`put_in_place`) only when whole. One left by a crash is reaped
/// as a leftover of the pool.
tl::expected<UniqueFd, WorkspaceRefusal> make_own_folder(int work, const std::string& name,
                                                         const fs::path& shown) {
  if (::mkdirat(work, name.c_str(), 0700) != 0) {
    return tl::unexpected(internal_refusal(
        fmt::format("mkdir {}: {}", shown.string(), core::sys::errno_text(errno))));
  }
  auto fd = open_own_folder(work, name, shown);
  if (!fd) return tl::unexpected(internal_refusal(fd.error().text()));
  return std::move(*fd);
}

/// Renames the folder made as `made` (held as `fd`) to `name` in the work folder held as
/// `work`, never over anything: refused when `made` no longer names that folder or something
/// stands at `name` again.
tl::expected<void, WorkspaceRefusal> put_in_place(int work, const std::string& made, int fd,
                                                  const std::string& name, const fs::path& shown) {
  struct stat held {};
  struct stat there {};
  if (::fstat(fd, &held) != 0 ||
      ::fstatat(work, made.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
    return tl::unexpected(internal_refusal(
        fmt::format("{}: the folder made for it was replaced - not put in place", shown.string())));
  }
  if (::renameat2(work, made.c_str(), work, name.c_str(), RENAME_NOREPLACE) != 0) {
    return tl::unexpected(internal_refusal(
        fmt::format("rename into {}: {}", shown.string(), core::sys::errno_text(errno))));
  }
  return {};
}

/// The mirror of `pool` held, made (and what stood in its place moved aside) when it is not one.
tl::expected<UniqueFd, WorkspaceRefusal> ensure_mirror(WorkspaceManager& manager, int work,
                                                       const std::string& pool,
                                                       const GitScope& scope) {
  const fs::path mirror = manager.mirror_path(pool);
  if (auto held = hold_mirror_at(work, pool, mirror)) return std::move(*held);
  if (upkeep_exists_at(work, pool + ".git")) {
    auto aside = move_aside(work, mirror, ".broken-");
    if (!aside) return tl::unexpected(aside.error());
    MV_WARN(kTarget, "bare mirror was not a repository - moved aside, re-initialised",
            {{"repo", pool}, {"aside", aside->string()}});
  }
  const std::string made = fmt::format("{}.git.broken-making-{}", pool, core::state::now_ts());
  auto fresh = make_own_folder(work, made, manager.work_dir() / made);
  if (!fresh) return tl::unexpected(fresh.error());
  std::vector<std::string> args{"init", "--bare", "--quiet"};
  if (auto r = git_command(kHeldFolder, args, scope.at(fresh->get(), GitFolder::bare)); !r) {
    return tl::unexpected(classify_git_failure(r.error()));
  }
  if (auto placed = put_in_place(work, made, fresh->get(), pool + ".git", mirror); !placed) {
    return tl::unexpected(placed.error());
  }
  auto held = hold_mirror_at(work, pool, mirror);
  if (!held) return tl::unexpected(foreign_folder_refusal(pool, held.error()));
  return std::move(*held);
}

/// Carries a warm `target/` of the worktree moved aside as `aside` into the fresh clone held as
/// `tree`, and removes the aside folder when nothing is left in it. A link moved aside is never
/// entered: what it points at is not the pool's.
void carry_warm_target(int work, const fs::path& aside, int tree, const std::string& pool) {
  const std::string name = aside.filename().string();
  UniqueFd old(::openat(work, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old) return;
  struct stat st {};
  if (::fstatat(old.get(), "target", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      ::renameat(old.get(), "target", tree, "target") == 0) {
    MV_INFO(kTarget, "warm target/ carried into the re-cloned worktree", {{"repo", pool}});
  }
  (void)::unlinkat(work, name.c_str(), AT_REMOVEDIR);  // only when it is empty
}

/// The worktree of `pool` held, cloned afresh from its mirror (what stood in its place moved
/// aside) when it is not a repository of the daemon's own.
tl::expected<HeldWorktree, WorkspaceRefusal> ensure_worktree(WorkspaceManager& manager, int work,
                                                             const std::string& pool,
                                                             const GitScope& scope) {
  const fs::path worktree = manager.worktree_path(pool);
  if (auto held = hold_worktree_at(work, pool, worktree)) {
    // What a job left in the worktree's `.git` goes before any git opens it there.
    std::vector<std::string> args{"rev-parse", "--git-dir"};
    if (heal_worktree_git(pool, held->git.get()) &&
        git_command(kHeldFolder, args, scope.at(held->tree.get(), GitFolder::worktree))) {
      return std::move(*held);
    }
  }
  std::optional<fs::path> aside;
  if (upkeep_exists_at(work, pool)) {
    auto moved = move_aside(work, worktree, ".shell-");
    if (!moved) return tl::unexpected(moved.error());
    MV_WARN(kTarget, "worktree was not a repository - moved aside, re-cloned",
            {{"repo", pool}, {"aside", moved->string()}});
    aside = *moved;
  }
  // A clone that fails part-way removes what it made by name, a link a job put there followed:
  // the repository is made empty in a folder of the daemon's own instead (the pool's own
  // configuration names its mirror), and the next apply fetches what it needs.
  const std::string made = fmt::format("{}.shell-making-{}", pool, core::state::now_ts());
  auto fresh = make_own_folder(work, made, manager.work_dir() / made);
  if (!fresh) return tl::unexpected(fresh.error());
  std::vector<std::string> args{"init", "--quiet"};
  if (auto r = git_command(kHeldFolder, args,
                           worktree_scope(manager).at(fresh->get(), GitFolder::worktree));
      !r) {
    return tl::unexpected(classify_git_failure(r.error()));
  }
  auto fresh_git = open_own_folder(fresh->get(), ".git", manager.work_dir() / made / ".git");
  if (!fresh_git) return tl::unexpected(foreign_folder_refusal(pool, fresh_git.error()));
  if (auto config = restore_pool_config(fresh_git->get(), pool); !config) {
    MV_WARN(kTarget, "the re-cloned worktree's configuration could not be written",
            {{"repo", pool}, {"error", config.error()}});
  }
  if (auto placed = put_in_place(work, made, fresh->get(), pool, worktree); !placed) {
    return tl::unexpected(placed.error());
  }
  auto held = hold_worktree_at(work, pool, worktree);
  if (!held) return tl::unexpected(foreign_folder_refusal(pool, held.error()));
  if (aside) carry_warm_target(work, *aside, held->tree.get(), pool);
  return std::move(*held);
}

/// What `incoming_refs_replaced` finds in the repository held as `git_dir` is removed as it
/// stands (a link as a link) and named in the log.
void remove_incoming_stand_in(int git_dir, const std::string& pool) {
  if (!incoming_refs_replaced(git_dir)) return;
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd refs(::openat(git_dir, "refs", kDir));
  UniqueFd ours = refs ? UniqueFd(::openat(refs.get(), "merovane", kDir)) : UniqueFd();
  if (!refs) return;
  const bool removed = ours ? bool(core::fs::remove_tree_at(ours.get(), "incoming"))
                            : bool(core::fs::remove_tree_at(refs.get(), "merovane"));
  if (!removed) return;
  MV_WARN(kTarget, "rebuilt what the pool's git could not use",
          {{"repo", pool},
           {"rebuilt", fmt::format("refs/merovane{} (not a folder)", ours ? "/incoming" : "")}});
}

/// Whether `name` is one of the files git keeps for a pack: "pack-<hex>" and a known suffix.
bool pack_file_name(std::string_view name, std::string_view& stem) {
  for (std::string_view suffix : {".pack", ".idx", ".rev", ".bitmap", ".keep", ".promisor",
                                  ".mtimes"}) {
    if (!name.starts_with("pack-") || !name.ends_with(suffix)) continue;
    stem = name.substr(0, name.size() - suffix.size());
    const std::string_view hex = stem.substr(5);
    if (hex.size() != 40 && hex.size() != 64) return false;
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  }
  return false;
}

/// What the worktree's `objects/pack` (of the `.git` held as `git_dir`) holds that git never
/// reads, a job's leftover that would fill the disk: a file of another name, or a pack without
/// its index. Removed, and named in the log.
void remove_stray_packs(int git_dir, const std::string& pool) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd objects(::openat(git_dir, "objects", kDir));
  UniqueFd pack = objects ? UniqueFd(::openat(objects.get(), "pack", kDir)) : UniqueFd();
  if (!pack) return;
  auto reader = core::fs::DirReader::open_at(pack.get());
  if (!reader) return;
  std::vector<std::string> names = reader->names();
  std::vector<std::string> stray;
  for (const std::string& name : names) {
    std::string_view stem;
    bool known = pack_file_name(name, stem) || name.starts_with("multi-pack-index");
    if (known && name.ends_with(".pack")) {
      known = std::find(names.begin(), names.end(), std::string(stem) + ".idx") != names.end();
    }
    // A pack being written by the git of an apply in flight is under the pool's lease: none.
    if (!known) stray.push_back(name);
  }
  std::string removed;
  for (const std::string& name : stray) {
    if (!core::fs::remove_tree_at(pack.get(), name)) continue;
    removed += (removed.empty() ? "" : ", ") + name;
  }
  if (!removed.empty()) {
    MV_WARN(kTarget, "removed what git never reads from the pool's packs",
            {{"repo", pool}, {"removed", removed}});
  }
}

}  // namespace

tl::expected<fs::path, WorkspaceRefusal> ensure_repo(WorkspaceManager& manager,
                                                      const PoolName& name) {
  auto work_fd = open_work_folder(manager);
  if (!work_fd) return tl::unexpected(work_fd.error());
  const int work = work_fd->get();
  const std::string& pool = name.str();
  const GitScope scope = pool_scope(manager);

  auto mirror = ensure_mirror(manager, work, pool, scope);
  if (!mirror) return tl::unexpected(mirror.error());
  heal_mirror_config(mirror->get(), scope);
  auto tree = ensure_worktree(manager, work, pool, scope);
  if (!tree) return tl::unexpected(tree.error());
  const GitScope in_mirror = scope.at(mirror->get(), GitFolder::bare);
  const GitScope in_tree = scope.at(tree->tree.get(), GitFolder::worktree);

  remove_incoming_stand_in(mirror->get(), pool);
  remove_incoming_stand_in(tree->git.get(), pool);
  remove_stray_packs(tree->git.get(), pool);

  // A loose ref file at refs/merovane/incoming blocks every ref below that name.
  const std::vector<std::string> unblock{"update-ref", "-d", "refs/merovane/incoming"};
  if (upkeep_is_file_at(mirror->get(), "refs/merovane/incoming")) {
    (void)git_command(kHeldFolder, unblock, in_mirror);
  }
  if (upkeep_is_file_at(tree->git.get(), "refs/merovane/incoming")) {
    (void)git_command(kHeldFolder, unblock, in_tree);
  }

  // The mirror holds the client's history, the worktree its sources and rendered environment:
  // the work directory around them is owner-only, whatever umask made it (or an older daemon
  // left), and so is the mirror. The worktree itself has the mode a clone made by the user has,
  // as the files checked out in it do.
  (void)::fchmod(work, 0700);
  (void)::fchmod(mirror->get(), 0700);
  const auto& mask = manager.settings().worktree_mask;
  (void)::fchmod(tree->tree.get(), mask ? 0777 & ~mask->umask : 0700);

  pin_gc_settings(mirror->get(), in_mirror);
  pin_gc_settings(tree->git.get(), in_tree);
  // Init and apply both come through here: the pool counts as used from now on.
  touch_pool(manager, name);
  return manager.mirror_path(pool);
}

namespace {

/// The folder `refs/merovane/incoming` of the repository folder held as `git_dir`, never through
/// a link; empty when there is none.
UniqueFd incoming_refs_of(int git_dir) {
  UniqueFd refs(::openat(git_dir, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd ours = refs ? UniqueFd(::openat(refs.get(), "merovane",
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
                       : UniqueFd();
  return ours ? UniqueFd(::openat(ours.get(), "incoming",
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
              : UniqueFd();
}

}  // namespace

void prune_incoming_refs(WorkspaceManager& manager, const std::string& pool) {
  auto work = open_work_folder(manager);
  if (!work) return;
  auto mirror = hold_mirror_at(work->get(), pool, manager.mirror_path(pool));
  if (!mirror) return;
  UniqueFd dir = incoming_refs_of(mirror->get());
  if (!dir) return;
  auto worktree = hold_worktree_at(work->get(), pool, manager.worktree_path(pool));
  UniqueFd tree_refs = worktree ? incoming_refs_of(worktree->git.get()) : UniqueFd();
  struct Ref {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Ref> refs;
  auto reader = core::fs::DirReader::open_at(dir.get());
  if (!reader) return;
  for (std::string& name : reader->names()) {
    if (!core::text::is_valid_utf8(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    refs.push_back(Ref{std::move(name), st.st_mtim});
  }
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (std::size_t i = 4; i < refs.size(); ++i) {
    const auto& r = refs[i];
    // Whole seconds of age; a time in the future keeps the ref.
    if (r.mtime.tv_sec > now.tv_sec ||
        (r.mtime.tv_sec == now.tv_sec && r.mtime.tv_nsec > now.tv_nsec)) {
      continue;
    }
    std::int64_t age = now.tv_sec - r.mtime.tv_sec;
    if (now.tv_nsec < r.mtime.tv_nsec) --age;
    if (age <= 3600) continue;
    ::unlinkat(dir.get(), r.name.c_str(), 0);
    if (tree_refs) ::unlinkat(tree_refs.get(), r.name.c_str(), 0);
  }
}

}  // namespace merovane::agent::workspace
