#pragma once
// workspace_capture: the pool's worktree as a reproducible snapshot commit, pushed to the mirror
// as refs/merovane/outgoing/<commit>, from where the client fetches it. Blocks: run it on the
// blocking pool while holding the pool's lease exclusively.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/pool_name.h"
#include "agent/workspace/refusal.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

struct CaptureOutcome {
  std::string commit_oid;
  std::string tree_oid;
  std::string head_oid;
  bool operator==(const CaptureOutcome&) const = default;
};

/// The capture's exclusion patterns: the pool's warm names as directories (".env" as it is),
/// then `repo_excludes`.
std::vector<std::string> capture_patterns(WorkspaceManager& manager, const std::string& pool,
                                          const std::vector<std::string>& repo_excludes);

/// Snapshot and push. Refusals: "workspace '{}' not initialized"; "capture: {}"
/// (internal) for every snapshot refusal; the push's classified git failure.
tl::expected<CaptureOutcome, WorkspaceRefusal> capture_workspace(WorkspaceManager& manager,
                                                                 const PoolName& pool);

}  // namespace merovane::agent::workspace
