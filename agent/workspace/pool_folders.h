#pragma once
// A pool's folders held open as the daemon made them. Jobs run as the daemon's user and can
// replace any folder of the work directory (a worktree, its `.git`, its object store, a mirror)
// with a link to a repository of the user's, or swap the work directory itself: every folder
// is therefore opened by its entry in the folder held above it, never through a link, and git
// is started in the folder so held (`GitScope::at`), not sent there by a path.
//
//   auto pool = hold_pool_worktree(manager, "proj");   // refused: a link stands there
//   git_command(kHeldFolder, {"status"}, scope.at(pool->worktree.tree.get(), GitFolder::worktree));

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/workspace/refusal.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// The entry `name` of the folder held as `dirfd`, opened as a folder of the daemon's own: a
/// directory itself (a link is never followed), owned by the daemon's user. The error's code
/// tells what stands there instead: ENOENT nothing, ELOOP a link, ENOTDIR something else, EPERM
/// another user's folder; `shown` names it in the text.
core::sys::SysResult<core::sys::UniqueFd> open_own_folder(int dirfd, std::string_view name,
                                                          const std::filesystem::path& shown);

/// The work folder, open: a descriptor of the one the manager holds (after its check), or, for
/// a manager that holds none (tools, tests), the folder at its path, made when it is missing.
tl::expected<core::sys::UniqueFd, WorkspaceRefusal> open_work_folder(
    const WorkspaceManager& manager);

/// A worktree held: the folder and its `.git`, checked as `hold_repository_of` checks it.
struct HeldWorktree {
  core::sys::UniqueFd tree;
  core::sys::UniqueFd git;
};

/// The `.git` of the worktree held as `tree` (`shown`), with its `objects` a folder of the
/// daemon's own too, and no link among the entries of `.git`, `.git/objects` and `.git/refs`.
core::sys::SysResult<core::sys::UniqueFd> hold_repository_of(int tree,
                                                             const std::filesystem::path& shown);

/// The worktree `pool` of the work folder held as `work`, its `.git` and `.git/objects` each a
/// folder of the daemon's own; the error as `open_own_folder`'s, naming the first that is not.
core::sys::SysResult<HeldWorktree> hold_worktree_at(int work, const std::string& pool,
                                                    const std::filesystem::path& shown);

/// The mirror `<pool>.git` of the work folder held as `work`, with `objects` a folder of the
/// daemon's own, no link among its entries, its object store's and its refs', and `HEAD` a
/// regular file (ENOENT when it has none: not a repository yet).
core::sys::SysResult<core::sys::UniqueFd> hold_mirror_at(int work, const std::string& pool,
                                                         const std::filesystem::path& shown);

/// A pool's worktree held, with the work folder it was found in.
struct HeldPool {
  core::sys::UniqueFd work;
  HeldWorktree worktree;
};

/// For what uses a pool without rebuilding it (jobs, the apply's fast path, captures, the
/// collectors): its worktree held, or the refusal "workspace '{}' not initialized" when there is
/// none, or pool_unhealthy naming what stands in a folder's place (never followed; the next
/// workspace apply rebuilds the pool).
tl::expected<HeldPool, WorkspaceRefusal> hold_pool_worktree(const WorkspaceManager& manager,
                                                            const std::string& pool);

/// Whether something else than a folder (or a loose ref, which the next init removes) stands at
/// `refs/merovane/incoming` of the repository held as `git_dir`, or at `refs/merovane`: a
/// client's push, and the fetch of it, would go through a link a job left there.
bool incoming_refs_replaced(int git_dir);

/// Whether the pool's mirror and worktree both stand as the daemon made them (a few opens, no
/// git): what lets an init be answered without a task.
bool pool_folders_ready(const WorkspaceManager& manager, const std::string& pool);

/// The refusal of a pool whose folder is not the daemon's own (`error` from the opens above).
WorkspaceRefusal foreign_folder_refusal(const std::string& pool, const core::sys::SysError& error);

}  // namespace merovane::agent::workspace
