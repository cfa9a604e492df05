#pragma once
// A worktree's state as a reproducible commit: every tracked change and every untracked file that
// is not excluded, written through a private index (the worktree's own index, files and refs are
// never touched) and committed with a fixed identity, fixed dates and a fixed message, so the same
// content on the same parent always gives the same commit id. Before it writes anything it
// refuses what it cannot represent: shallow or partial clones, submodules, nested repositories,
// tracked files holding secrets, single files over a limit and untracked payloads over budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/git_runner.h"
#include "agent/workspace/snapshot_error.h"

namespace merovane::agent::workspace {

/// The e-mail of the snapshot's author and committer.
inline constexpr std::string_view kSnapshotEmail = "snapshot@merovane.invalid";
inline constexpr std::string_view kSnapshotMessage = "merovane sync snapshot";

/// Always excluded, before the caller's patterns.
inline constexpr std::string_view kBuiltinExcludes[] = {
    ".env", ".DS_Store", ".idea/", ".vscode/", ".direnv/", ".claude/worktrees/", "merovane-backup-"};

struct Snapshot {
  std::string head;    ///< the commit HEAD pointed at
  std::string tree;    ///< the tree written from the private index
  std::string commit;  ///< the snapshot commit
  std::size_t untracked = 0;  ///< untracked files that went into it
};

/// True for ".env" and ".env.<anything>" file names, except those ending ".example", ".sample",
/// ".template" or ".dist". `name` is one path component.
bool is_env_file_name(std::string_view name);
/// `is_env_file_name` of the last component of a "/"-separated path.
bool is_env_file(std::string_view path);

/// Whether `path` (relative, "/"-separated) is left out: an environment file always; else the
/// first pattern that matches. Patterns are plain names, not globs: "d/" matches the directory d
/// anywhere (and what is below it), "/d/" only at the root, "x" a file or directory named x
/// anywhere, "/x" only at the root.
bool is_excluded(std::string_view path, const std::vector<std::string>& patterns);

/// git's list of untracked files (NUL-separated, "dir/" for a nested repository), with every
/// pattern free of glob characters passed as "--exclude=".
tl::expected<std::string, SnapshotError> untracked_paths(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& patterns,
                                                         const GitScope& scope = {});

/// The snapshot's identity environment with `index` as GIT_INDEX_FILE.
EnvPairs snapshot_identity(const std::filesystem::path& index);

/// Writes the private index (given in `identity`) from the worktree and commits it on `head`
/// (and `extra_parent` when it is a commit other than head).
tl::expected<Snapshot, SnapshotError> commit_snapshot(const std::string& head,
                                                      const std::filesystem::path& dir,
                                                      const EnvPairs& identity,
                                                      const std::vector<std::string>& untracked,
                                                      const std::optional<std::string>& extra_parent,
                                                      const GitScope& scope = {});

/// The whole snapshot of `dir`: the refusals, then `commit_snapshot` through
/// `<gitdir>/merovane-index-<pid>`, removed afterwards.
tl::expected<Snapshot, SnapshotError> capture_snapshot(
    const std::filesystem::path& dir, const std::vector<std::string>& patterns,
    const std::vector<std::string>& allowed_env_files, std::uint64_t file_limit,
    const std::optional<std::string>& extra_parent, const GitScope& scope = {});

}  // namespace merovane::agent::workspace
