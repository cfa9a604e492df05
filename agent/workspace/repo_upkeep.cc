#include "agent/workspace/repo_upkeep.h"

#include <fcntl.h>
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
#include "agent/workspace/pool_git_files.h"
#include "agent/workspace/tree_id.h"
#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

namespace fs = std::filesystem;

namespace {

bool upkeep_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool upkeep_is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Moves `path` to `<path><suffix><secs>`; the new path, or the refusal.
tl::expected<fs::path, WorkspaceRefusal> move_aside(const fs::path& path, std::string_view suffix) {
  fs::path aside = path;
  aside += fmt::format("{}{}", suffix, core::state::now_ts());
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) {
    return tl::unexpected(
        internal_refusal(fmt::format("move aside {}: {}", path.string(), ec.message())));
  }
  return aside;
}

void pin_gc_settings(const fs::path& repo, const fs::path& config_file, const GitScope& scope) {
  // The worktree's config is within a job's reach: a FIFO or a huge file there is not read (the
  // settings are then written again, which git does on its own terms).
  auto text = core::fs::read_home_file(config_file, core::fs::HomeFileKind{.max_bytes = std::size_t{1} << 20});
  if (text && text->find("autoPackLimit = 0") != std::string::npos &&
      text->find("pruneExpire = 1.hour.ago") != std::string::npos) {
    return;
  }
  for (auto [key, value] : {std::pair{"gc.auto", "0"}, std::pair{"gc.autoPackLimit", "0"},
                            std::pair{"gc.pruneExpire", "1.hour.ago"}}) {
    std::vector<std::string> args{"config", key, value};
    (void)git_command(repo, args, scope);
  }
}

/// `mode` on a directory of ours; a link in its place is left alone.
void set_dir_mode(const fs::path& dir, mode_t mode) {
  core::sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) (void)::fchmod(fd.get(), mode);
}

/// `heal_pool_git` of a worktree that has a `.git` folder, logged when it rebuilt anything.
/// False when it could not: the worktree is then made again as one that is not a repository.
bool heal_worktree_git(const std::string& pool, const fs::path& worktree, const fs::path& mirror) {
  struct stat st {};
  if (::lstat((worktree / ".git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  auto heal = heal_pool_git(worktree, mirror);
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

/// A mirror whose configuration is not a plain file is made a repository again: git would
/// open it and wait.
void heal_mirror_config(const fs::path& work, const fs::path& mirror, const GitScope& scope) {
  struct stat st {};
  const fs::path config = mirror / "config";
  if (::lstat(config.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  if (!core::fs::remove_tree(mirror, "config")) return;
  std::vector<std::string> args{"init", "--bare", "--quiet", mirror.string()};
  (void)git_command(work, args, scope);
}

}  // namespace

tl::expected<fs::path, WorkspaceRefusal> ensure_repo(WorkspaceManager& manager,
                                                      const PoolName& name) {
  if (auto held = manager.work_folder(); !held) return tl::unexpected(held.error());
  const std::string& pool = name.str();
  const fs::path work = manager.work_dir();
  const fs::path mirror = manager.mirror_path(pool);
  const fs::path worktree = manager.worktree_path(pool);
  const GitScope scope = pool_scope(manager);

  if (!upkeep_is_file(mirror / "HEAD")) {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return tl::unexpected(internal_refusal(ec.message()));
    if (upkeep_exists(mirror)) {
      auto aside = move_aside(mirror, ".broken-");
      if (!aside) return tl::unexpected(aside.error());
      MV_WARN(kTarget, "bare mirror was not a repository - moved aside, re-initialised",
              {{"repo", pool}, {"aside", aside->string()}});
    }
    std::vector<std::string> args{"init", "--bare", "--quiet", mirror.string()};
    if (auto r = git_command(work, args, scope); !r) {
      return tl::unexpected(classify_git_failure(r.error()));
    }
  }
  heal_mirror_config(work, mirror, scope);

  // What a job left in the worktree's `.git` goes before any git opens it there.
  bool usable = false;
  const bool healed = heal_worktree_git(pool, worktree, mirror);
  if (healed && upkeep_exists(worktree)) {
    std::vector<std::string> args{"rev-parse", "--git-dir"};
    usable = git_command(worktree, args, scope).has_value();
  }
  if (!usable) {
    std::optional<fs::path> aside;
    if (upkeep_exists(worktree)) {
      auto moved = move_aside(worktree, ".shell-");
      if (!moved) return tl::unexpected(moved.error());
      MV_WARN(kTarget, "worktree was not a repository - moved aside, re-cloned",
              {{"repo", pool}, {"aside", moved->string()}});
      aside = *moved;
    }
    std::vector<std::string> args{"clone", "--quiet", mirror.string(), worktree.string()};
    if (auto r = git_command(work, args, worktree_scope(manager)); !r) {
      return tl::unexpected(classify_git_failure(r.error()));
    }
    if (aside) {
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(*aside / "target", ec))) {
        fs::rename(*aside / "target", worktree / "target", ec);
        if (!ec) MV_INFO(kTarget, "warm target/ carried into the re-cloned worktree", {{"repo", pool}});
      }
      if (fs::is_empty(*aside, ec) && !ec) fs::remove(*aside, ec);
    }
  }

  // A loose ref file at refs/merovane/incoming blocks every ref below that name.
  if (upkeep_is_file(mirror / "refs" / "merovane" / "incoming")) {
    std::vector<std::string> args{"update-ref", "-d", "refs/merovane/incoming"};
    (void)git_command(mirror, args, scope);
  }
  if (upkeep_is_file(worktree / ".git" / "refs" / "merovane" / "incoming")) {
    std::vector<std::string> args{"update-ref", "-d", "refs/merovane/incoming"};
    (void)git_command(worktree, args, scope);
  }

  // The mirror holds the client's history, the worktree its sources and rendered environment:
  // the work directory around them is owner-only, whatever umask made it (or an older daemon
  // left), and so is the mirror. The worktree itself has the mode a clone made by the user has,
  // as the files checked out in it do.
  set_dir_mode(work, 0700);
  set_dir_mode(mirror, 0700);
  const auto& mask = manager.settings().worktree_mask;
  set_dir_mode(worktree, mask ? 0777 & ~mask->umask : 0700);

  if (upkeep_exists(mirror)) pin_gc_settings(mirror, mirror / "config", scope);
  if (upkeep_exists(worktree)) pin_gc_settings(worktree, worktree / ".git" / "config", scope);
  // Init and apply both come through here: the pool counts as used from now on.
  touch_pool(manager, name);
  return mirror;
}

void prune_incoming_refs(WorkspaceManager& manager, const std::string& pool) {
  const fs::path dir = manager.mirror_path(pool) / "refs" / "merovane" / "incoming";
  const fs::path worktree = manager.worktree_path(pool);
  struct Ref {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Ref> refs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!core::text::is_valid_utf8(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    refs.push_back(Ref{name, st.st_mtim});
  }
  std::sort(refs.begin(), refs.end(), [](const Ref& a, const Ref& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool has_worktree = upkeep_exists(worktree);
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
    ::unlink((dir / r.name).c_str());
    if (has_worktree) {
      ::unlink((worktree / ".git" / "refs" / "merovane" / "incoming" / r.name).c_str());
    }
  }
}

}  // namespace merovane::agent::workspace
