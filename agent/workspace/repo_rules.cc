#include "agent/workspace/repo_rules.h"

namespace merovane::agent::workspace {

std::vector<std::string> repo_excludes(const std::filesystem::path& worktree) {
  // The repository configuration reader is not linked into this library yet: until it is, a
  // repository's own excludes do not apply (the built-in ones and the warm names still do).
  (void)worktree;
  return {};
}

bool is_reserved_env_key(std::string_view key) {
  for (std::string_view exact : {"HOME", "USER", "SHELL", "TMPDIR", "LOGNAME"}) {
    if (key == exact) return true;
  }
  for (std::string_view prefix : {"DYLD_", "LD_", "MEROVANE_", "_MEROVANE_"}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace merovane::agent::workspace
