#pragma once
// The check that keeps a client-given relative path (a job's working directory below the
// worktree) inside a root.

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "agent/workspace/snapshot_error.h"

namespace merovane::agent::workspace {

/// `root` joined with `relative`, or `ReturnPath` with the first reason that applies: "empty
/// path", "NUL byte", "backslash separator", "absolute path" (a leading "/" or "~"), then per
/// "/"-separated piece "dot component", "empty component", "drive-like component" (ending ":").
/// Lexical checks cannot see links: the part of the joined path that exists is resolved, and a
/// real path that is not the root's real path or below it is "link leaves the root".
tl::expected<std::filesystem::path, SnapshotError> validate_repo_path(
    const std::filesystem::path& root, std::string_view relative);

}  // namespace merovane::agent::workspace
