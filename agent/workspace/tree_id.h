#pragma once
// Tree ids of a worktree computed through private index files, so the worktree's own index is
// never written: the recomputed tree (tracked and untracked files, warm caches left out), which
// the apply answers and job submission checks, and the guard tree (tracked files only), which a
// job records at its start and its end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/git_runner.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// The tree id of `dir`'s content without the warm names, through
/// `.git/merovane-verify-index-<pid>-<n>` (a fresh name per call, so calls may overlap): HEAD's
/// tracked files as they are, and the untracked ones but those the commit's ignore files name.
/// Nothing a job can set in `.git` (index flags, configuration, exclude files) decides what is
/// looked at: the configuration is made the pool's own first, and a file git would open that is
/// not a plain one refuses the computation. The error is the first failing step's text.
tl::expected<std::string, std::string> recompute_tree_id(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& warm,
                                                         const GitScope& scope = {});

/// The tree of `dir`'s tracked files (HEAD's) as they are now, every one of them read, through
/// `.git/merovane-guard-index-<pid>-<n>` (a fresh name per call, removed with its lock when the
/// call returns). The error names the step that failed and why: a guard that cannot tell must
/// never pass for one that found nothing moved.
tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope = {});

/// Whether `name` (an entry of a worktree's `.git`) is one of the daemon's private index files or
/// their locks: what a daemon that ended mid-computation leaves there.
bool is_private_index_name(std::string_view name);

/// The paths whose content or mode differs between the trees `from` and `to` of `dir`, in
/// git's order, at most `limit` of them; a name holding a control character, a quote or a
/// backslash comes quoted as git quotes it. Empty when git cannot tell (an id that is not an
/// object id included).
std::vector<std::string> changed_paths(const std::filesystem::path& dir, const std::string& from,
                                       const std::string& to, std::size_t limit,
                                       const GitScope& scope = {});

/// `write_guard_tree` of the pool's worktree, bounded by the pool's scope (what a job records at
/// its start and checks at its end), on its folders as `hold_pool_worktree` holds them: a link
/// in the place of one fails the guard.
tl::expected<std::string, std::string> pool_guard_tree(const WorkspaceManager& manager,
                                                       const std::string& pool);

/// `changed_paths` of the pool's worktree, held; empty when it cannot be.
std::vector<std::string> pool_changed_paths(const WorkspaceManager& manager,
                                            const std::string& pool, const std::string& from,
                                            const std::string& to, std::size_t limit);

/// `recompute_tree_id` of the pool's worktree with its warm list.
tl::expected<std::string, std::string> pool_tree_id(WorkspaceManager& manager,
                                                    const std::string& pool);

/// The git scope of the manager's pools: its work directory as the ceiling, its git deadline.
/// Every git command on a pool's mirror or worktree runs with it.
GitScope pool_scope(const WorkspaceManager& manager);

/// `pool_scope` with git started under the worktrees' mask (`WorkspaceSettings::worktree_mask`):
/// for the commands that write a worktree's files.
GitScope worktree_scope(const WorkspaceManager& manager);

/// The pathspecs that leave the warm names out of `git add` at any depth.
std::vector<std::string> warm_exclusions(const std::vector<std::string>& warm);

}  // namespace merovane::agent::workspace
