#pragma once
// What the workspace operations take from a repository's own configuration, in one place: the
// capture's exclusion list and the environment keys a repository may not set.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::workspace {

/// The `excludes` of `.merovane.toml` in `worktree`; a file that cannot be loaded contributes
/// nothing. The one read of the repository configuration by the capture.
std::vector<std::string> repo_excludes(const std::filesystem::path& worktree);

/// Keys a repository may not set in a job's environment: exactly "HOME", "USER", "SHELL",
/// "TMPDIR", "LOGNAME", and every key beginning "DYLD_", "LD_", "MEROVANE_" or "_MEROVANE_".
bool is_reserved_env_key(std::string_view key);

}  // namespace merovane::agent::workspace
