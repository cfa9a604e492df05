#include "agent/workspace/capture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/workspace/gc.h"
#include "agent/workspace/log_target.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/pool_git_files.h"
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
  // Never a repository a link leads to: the snapshot's commit and its push go into the pool's.
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return tl::unexpected(held.error());
  auto mirror = hold_mirror_at(held->work.get(), pool, manager.mirror_path(pool));
  if (!mirror) return tl::unexpected(foreign_folder_refusal(pool, mirror.error()));
  // Git reads what the worktree's configuration says of the name the push gives the mirror
  // (its URL, its receive program) as of any remote, and of the files the snapshot stages (their
  // filters): the configuration is the pool's own before any git of the capture runs.
  if (auto restored = restore_pool_config(held->worktree.git.get(), pool); !restored) {
    return tl::unexpected(WorkspaceRefusal{
        proto::error::MachineCode::pool_unhealthy,
        fmt::format("the pool's git cannot be used: {}", restored.error())});
  }
  // Under the exclusive lease: what is neither a file nor a folder where the capture's git
  // opens files (refs, objects, ignore files, a nested repository's HEAD) goes first.
  (void)restore_special_objects(held->worktree.git.get(), mirror->get());
  (void)remove_special_git_entries(held->worktree.git.get());
  (void)remove_special_git_entries(mirror->get());
  (void)remove_fifos_git_would_read(held->worktree.tree.get(), warm_paths(manager, pool));
  touch_pool(manager, name);
  // One deadline for the whole capture: the lease it holds is the pool's, and every git run
  // over the client's tree (listing, staging, committing, pushing) shares it.
  // Every git of it runs in the held worktree, and the files it reads itself are reached
  // through the descriptor: never through a name a job can swap.
  const GitScope task = GitScope::task(manager.work_dir(), manager.settings().git_deadline);
  const GitScope scope = task.at(held->worktree.tree.get(), GitFolder::worktree);
  const std::filesystem::path held_tree = held_folder_name(held->worktree.tree.get());
  // The capture takes only `excludes` from the repository's configuration; a file that cannot
  // be loaded contributes nothing, and the developer learns why from the log.
  // (Read by its name, which its refusal text names: only read, and only for its excludes.)
  auto config = core::config::load_repo_config(manager.worktree_path(pool));
  std::vector<std::string> excludes = config ? config->excludes : std::vector<std::string>{};
  if (!config) warn_refused_repo_config(pool, config.error());
  auto patterns = capture_patterns(manager, pool, excludes);
  auto snap = capture_snapshot(held_tree, patterns, {}, kCaptureFileLimit, std::nullopt, scope);
  if (!snap) {
    return tl::unexpected(internal_refusal(fmt::format("capture: {}", snap.error().text())));
  }
  // Fetched into the held mirror from the held worktree, by its descriptor (a push would start
  // the mirror's side in a folder its namespace cannot name).
  std::vector<std::string> args{"-c", "uploadpack.allowAnySHA1InWant=true", "fetch", "--quiet",
                                std::string(kBesideFolder),
                                fmt::format("+{0}:refs/merovane/outgoing/{0}", snap->commit)};
  GitScope in_mirror = task.at(mirror->get(), GitFolder::bare);
  in_mirror.beside_fd = held->worktree.tree.get();
  if (auto pushed = git_command(kHeldFolder, args, in_mirror); !pushed) {
    return tl::unexpected(classify_git_failure(pushed.error()));
  }
  // Every snapshot commit carries the same fixed date, so the cache collection ages an outgoing
  // ref by its loose file: the push just made (or found unchanged) counts as now.
  const std::string ref_file = fmt::format("refs/merovane/outgoing/{}", snap->commit);
  (void)::utimensat(mirror->get(), ref_file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return CaptureOutcome{snap->commit, snap->tree, snap->head};
}

}  // namespace merovane::agent::workspace
