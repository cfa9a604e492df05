#include "agent/workspace/capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/workspace/gc.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/manager.h"
#include "core/config/repo_config.h"
#include "core/log/log.h"
#include "core/text/clip.h"
#include "agent/workspace/snapshot.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/warm.h"

namespace merovane::agent::workspace {

std::vector<std::string> capture_patterns(WorkspaceManager& manager, const std::string& pool,
                                          const std::vector<std::string>& excludes) {
  std::vector<std::string> patterns;
  for (const auto& w : warm_paths(manager, pool)) {
    patterns.push_back(w == ".env" ? w : w + "/");
  }
  patterns.insert(patterns.end(), excludes.begin(), excludes.end());
  return patterns;
}

namespace {

/// The longest loader message a capture logs: the message's own first line, which never holds
/// the excerpt of the file that follows it, but may name a value of the file at length.
constexpr std::size_t kRefusalLogBytes = 256;

void warn_refused_repo_config(const std::string& pool, const core::config::ConfigError& error) {
  const std::string text = error.text();
  const std::string_view first = std::string_view(text).substr(0, text.find('\n'));
  MV_WARN(kTarget, "repository configuration refused - capture goes on without its excludes",
          {{"pool", pool},
           {"file", error.path},
           {"error", core::text::clip_text(first, kRefusalLogBytes)}});
}

}  // namespace

tl::expected<CaptureOutcome, WorkspaceRefusal> capture_workspace(WorkspaceManager& manager,
                                                                 const PoolName& name) {
  if (auto held = manager.work_folder(); !held) return tl::unexpected(held.error());
  const std::string& pool = name.str();
  const auto worktree = manager.worktree_path(pool);
  struct stat st {};
  if (::stat(worktree.c_str(), &st) != 0) {
    return tl::unexpected(internal_refusal(fmt::format("workspace '{}' not initialized", pool)));
  }
  touch_pool(manager, name);
  // One deadline for the whole capture: the lease it holds is the pool's, and every git run
  // over the client's tree (listing, staging, committing, pushing) shares it.
  const GitScope scope = GitScope::task(manager.work_dir(), manager.settings().git_deadline);
  // The capture takes only `excludes` from the repository's configuration; a file that cannot
  // be loaded contributes nothing, and the developer learns why from the log.
  auto config = core::config::load_repo_config(worktree);
  std::vector<std::string> excludes = config ? config->excludes : std::vector<std::string>{};
  if (!config) warn_refused_repo_config(pool, config.error());
  auto patterns = capture_patterns(manager, pool, excludes);
  auto snap = capture_snapshot(worktree, patterns, {}, kCaptureFileLimit, std::nullopt, scope);
  if (!snap) {
    return tl::unexpected(internal_refusal(fmt::format("capture: {}", snap.error().text())));
  }
  std::vector<std::string> args{"push", "--quiet", "--force", manager.mirror_path(pool).string(),
                                fmt::format("{0}:refs/merovane/outgoing/{0}", snap->commit)};
  if (auto pushed = git_command(worktree, args, scope); !pushed) {
    return tl::unexpected(classify_git_failure(pushed.error()));
  }
  // Every snapshot commit carries the same fixed date, so the cache collection ages an outgoing
  // ref by its loose file: the push just made (or found unchanged) counts as now.
  const auto ref_file =
      manager.mirror_path(pool) / "refs" / "merovane" / "outgoing" / snap->commit;
  (void)::utimensat(AT_FDCWD, ref_file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return CaptureOutcome{snap->commit, snap->tree, snap->head};
}

}  // namespace merovane::agent::workspace
