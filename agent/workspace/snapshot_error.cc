#include "agent/workspace/snapshot_error.h"

#include <fmt/format.h>

namespace merovane::agent::workspace {

namespace {

std::string census_text(std::uint64_t total,
                        const std::vector<std::pair<std::string, std::uint64_t>>& biggest) {
  std::string body = "biggest directories:\n";
  for (const auto& [name, bytes] : biggest) {
    body += fmt::format("  {:>8} MB  {}/\n", bytes >> 20, name);
  }
  body += "exclude them in .merovane.toml:  excludes = [";
  for (std::size_t i = 0; i < biggest.size(); ++i) {
    if (i) body += ", ";
    body += fmt::format("\"{}/\"", biggest[i].first);
  }
  body += "]";
  return fmt::format("untracked payload census: {} bytes would ride this sync (budget {}).\n{}",
                     total, kPayloadBudget, body);
}

}  // namespace

std::string SnapshotError::text() const {
  switch (kind) {
    case Kind::git:
      return fmt::format("git {}: {}", command, detail);
    case Kind::payload_guard:
      return fmt::format("payload guard: {} alone is {} bytes (limit {}) - refusing to sync", path,
                         size, limit);
    case Kind::tracked_secret:
      return fmt::format(
          "tracked secret: '{0}' is COMMITTED to this repo and would ride every sync (and already "
          "lives in git history) - untrack it (git rm --cached '{0}'), rotate the secrets inside, "
          "then retry",
          path);
    case Kind::return_path:
      return fmt::format(
          "return path rejected: '{}' ({}) - a path the worker is sent must be relative and stay "
          "inside the repository's worktree",
          path, detail);
    case Kind::unsupported_shape:
      return fmt::format(
          "unsupported repo shape: {0} at '{1}' - it would sync as an EMPTY directory and the "
          "verdict would grade a tree the worker never had; run this repo's jobs locally (declare "
          "the class local in the repo's merovane config) until merovane grows {0} support",
          detail, path);
    case Kind::shallow_clone:
      return fmt::format(
          "{} clone: workers receive history by git push and this clone cannot send it (the "
          "worker's ref wall rejects shallow updates) - run `git fetch --unshallow` (a full "
          "re-clone for promisor/partial clones), then retry",
          detail);
    case Kind::payload_census:
      return census_text(size, biggest);
    case Kind::io:
      return fmt::format("io: {}", detail);
  }
  return detail;
}

SnapshotError SnapshotError::git(std::string command, std::string stderr_text) {
  SnapshotError e;
  e.kind = Kind::git;
  e.command = std::move(command);
  e.detail = std::move(stderr_text);
  return e;
}

SnapshotError SnapshotError::io(std::string error) {
  SnapshotError e;
  e.kind = Kind::io;
  e.detail = std::move(error);
  return e;
}

SnapshotError SnapshotError::return_path(std::string path, std::string reason) {
  SnapshotError e;
  e.kind = Kind::return_path;
  e.path = std::move(path);
  e.detail = std::move(reason);
  return e;
}

}  // namespace merovane::agent::workspace
