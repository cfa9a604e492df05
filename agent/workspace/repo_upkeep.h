#pragma once
// Keeps a pool's pair of repositories usable: the bare mirror `<work>/<pool>.git` clients push
// to, and the worktree `<work>/<pool>`, a clone of it, where jobs run. Both calls block (git,
// renames): run them on the blocking pool under the pool's lease held by the caller.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "agent/workspace/pool_name.h"
#include "agent/workspace/refusal.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// Creates what is missing, moves aside what occupies either path without being a repository
/// (`<mirror>.broken-<secs>`, `<worktree>.shell-<secs>`) and re-creates it (carrying a warm
/// `target/` into the fresh clone), deletes a loose `refs/merovane/incoming` ref that blocks the
/// incoming namespace, pins automatic gc off in both, and marks the pool used (`touch_pool`). The
/// mirror path, or the refusal.
tl::expected<std::filesystem::path, WorkspaceRefusal> ensure_repo(WorkspaceManager& manager,
                                                                  const PoolName& pool);

/// Deletes loose refs under `refs/merovane/incoming/` of the mirror (and the worktree's copies)
/// older than an hour, always keeping the four newest. Every failure is ignored.
void prune_incoming_refs(WorkspaceManager& manager, const std::string& pool);

}  // namespace merovane::agent::workspace
