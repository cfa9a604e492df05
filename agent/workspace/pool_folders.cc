#include "agent/workspace/pool_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/tree_id.h"
#include "core/fs/dir_reader.h"
#include "core/fs/held_dir.h"

namespace merovane::agent::workspace {

namespace fs = std::filesystem;
using core::sys::SysError;
using core::sys::SysResult;
using core::sys::UniqueFd;

core::sys::SysResult<UniqueFd> open_own_folder(int dirfd, std::string_view name,
                                               const fs::path& shown) {
  const std::string entry(name);
  UniqueFd fd(::openat(dirfd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return core::sys::last_error("open", shown.string());
    return tl::unexpected(core::fs::subdir_open_error(shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::sys::last_error("fstat", shown.string());
  // Another user's folder in the daemon's own work directory was put there by someone else.
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(SysError{"open", shown.string(), EPERM,
                                   "not a directory of its own (another user's) - not followed"});
  }
  return fd;
}

tl::expected<UniqueFd, WorkspaceRefusal> open_work_folder(const WorkspaceManager& manager) {
  auto held = manager.work_folder();
  if (!held) return tl::unexpected(held.error());
  if (*held >= 0) {
    UniqueFd fd(::fcntl(*held, F_DUPFD_CLOEXEC, 0));
    if (!fd) {
      return tl::unexpected(internal_refusal(fmt::format(
          "work folder {}: {}", manager.work_dir().string(), core::sys::errno_text(errno))));
    }
    return fd;
  }
  std::error_code ec;
  fs::create_directories(manager.work_dir(), ec);
  if (ec) return tl::unexpected(internal_refusal(ec.message()));
  UniqueFd fd(::open(manager.work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return tl::unexpected(internal_refusal(fmt::format(
        "work folder {}: {}", manager.work_dir().string(), core::sys::errno_text(errno))));
  }
  return fd;
}

namespace {

/// The first entry of the folder held as `dir` that is a link; none when there is none (or the
/// folder cannot be listed: git then meets what is wrong on its own). The daemon's own private
/// index names are replaced and removed without following whatever stands there: not counted.
std::optional<std::string> first_link_in(int dir) {
  auto reader = core::fs::DirReader::open_at(dir);
  if (!reader) return std::nullopt;
  while (auto e = reader->next_entry()) {
    std::string name(e->name);
    if (is_private_index_name(name)) continue;
    struct stat st {};
    const bool link = e->type == DT_UNKNOWN
                          ? ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISLNK(st.st_mode)
                          : e->type == DT_LNK;
    if (link) return name;
  }
  return std::nullopt;
}

/// The repository folder held as `repo` (`shown`) with `objects` a folder of the daemon's own,
/// and no link among its entries, its object store's or its refs': git writes objects, refs and
/// their logs through whatever stands there, and git itself makes no link in any of them.
SysResult<void> check_repository_folders(int repo, const fs::path& shown) {
  auto objects = open_own_folder(repo, "objects", shown / "objects");
  if (!objects) return tl::unexpected(objects.error());
  UniqueFd refs(::openat(repo, "refs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::pair<int, fs::path> folders[] = {
      {repo, shown}, {objects->get(), shown / "objects"}, {refs.get(), shown / "refs"}};
  for (const auto& [fd, where] : folders) {
    if (fd < 0) continue;
    if (auto link = first_link_in(fd)) {
      return tl::unexpected(
          SysError{"open", (where / *link).string(), ELOOP, "a link - not followed"});
    }
  }
  return {};
}

}  // namespace

SysResult<UniqueFd> hold_repository_of(int tree, const fs::path& shown) {
  auto git = open_own_folder(tree, ".git", shown / ".git");
  if (!git) return git;
  // Where every object git writes for the pool goes: the user's store through a link would get
  // them, and a later gc there would prune by the pool's settings.
  if (auto checked = check_repository_folders(git->get(), shown / ".git"); !checked) {
    return tl::unexpected(checked.error());
  }
  return git;
}

SysResult<HeldWorktree> hold_worktree_at(int work, const std::string& pool, const fs::path& shown) {
  HeldWorktree held;
  auto tree = open_own_folder(work, pool, shown);
  if (!tree) return tl::unexpected(tree.error());
  held.tree = std::move(*tree);
  auto git = hold_repository_of(held.tree.get(), shown);
  if (!git) return tl::unexpected(git.error());
  held.git = std::move(*git);
  return held;
}

SysResult<UniqueFd> hold_mirror_at(int work, const std::string& pool, const fs::path& shown) {
  auto mirror = open_own_folder(work, pool + ".git", shown);
  if (!mirror) return mirror;
  if (auto checked = check_repository_folders(mirror->get(), shown); !checked) {
    return tl::unexpected(checked.error());
  }
  struct stat st {};
  if (::fstatat(mirror->get(), "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return core::sys::last_error("stat", (shown / "HEAD").string());
  }
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(
        SysError{"open", (shown / "HEAD").string(), ENOENT, "not a regular file"});
  }
  return mirror;
}

WorkspaceRefusal foreign_folder_refusal(const std::string& pool, const SysError& error) {
  return WorkspaceRefusal{
      proto::error::MachineCode::pool_unhealthy,
      fmt::format("workspace '{}': {}; nothing of the pool is done there - the next workspace "
                  "apply rebuilds it",
                  pool, error.target_text())};
}

tl::expected<HeldPool, WorkspaceRefusal> hold_pool_worktree(const WorkspaceManager& manager,
                                                            const std::string& pool) {
  auto work = open_work_folder(manager);
  if (!work) return tl::unexpected(work.error());
  auto tree = hold_worktree_at(work->get(), pool, manager.worktree_path(pool));
  if (!tree) {
    // Only a worktree that is not there at all was never made; a missing `.git` is a broken one.
    struct stat st {};
    if (tree.error().code == ENOENT &&
        ::fstatat(work->get(), pool.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return tl::unexpected(internal_refusal(fmt::format("workspace '{}' not initialized", pool)));
    }
    return tl::unexpected(foreign_folder_refusal(pool, tree.error()));
  }
  return HeldPool{std::move(*work), std::move(*tree)};
}

bool incoming_refs_replaced(int git_dir) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd refs(::openat(git_dir, "refs", kDir));
  if (!refs) return false;
  struct stat st {};
  UniqueFd ours(::openat(refs.get(), "merovane", kDir));
  if (!ours) return ::fstatat(refs.get(), "merovane", &st, AT_SYMLINK_NOFOLLOW) == 0;
  return ::fstatat(ours.get(), "incoming", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
}

bool pool_folders_ready(const WorkspaceManager& manager, const std::string& pool) {
  auto work = open_work_folder(manager);
  if (!work) return false;
  auto mirror = hold_mirror_at(work->get(), pool, manager.mirror_path(pool));
  return mirror && !incoming_refs_replaced(mirror->get()) &&
         hold_worktree_at(work->get(), pool, manager.worktree_path(pool));
}

}  // namespace merovane::agent::workspace
