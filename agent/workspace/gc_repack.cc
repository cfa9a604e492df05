#include "agent/workspace/gc.h"

#include <utility>

#include "agent/workspace/git_runner.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/pool_git_files.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/work_listing.h"
#include "core/fs/dir_reader.h"
#include "core/sys/unique_fd.h"

// The repack of the mirror holding the most packs.

namespace merovane::agent::workspace {

using core::sys::UniqueFd;

std::optional<std::pair<std::string, std::uint64_t>> gc_repack(WorkspaceManager& manager,
                                                               unsigned min_packs) {
  auto work = gc_list_work(manager);
  if (!work) return std::nullopt;
  std::optional<std::pair<std::string, std::uint64_t>> chosen;
  for (const auto& e : work->entries) {
    if (!e.is_dir || !gc_ends_with(e.name, ".git")) continue;
    std::uint64_t packs = 0;
    UniqueFd mirror = gc_open_dir(work->fd.get(), e.name.c_str());
    UniqueFd objects = mirror ? gc_open_dir(mirror.get(), "objects") : UniqueFd();
    UniqueFd pack = objects ? gc_open_dir(objects.get(), "pack") : UniqueFd();
    if (pack) {
      if (auto dir = core::fs::DirReader::adopt(std::move(pack))) {
        while (auto name = dir->next()) {
          if (gc_ends_with(*name, ".pack")) ++packs;
        }
      }
    }
    if (packs > min_packs && (!chosen || packs > chosen->second)) {
      chosen.emplace(e.name.substr(0, e.name.size() - 4), packs);
    }
  }
  if (!chosen) return std::nullopt;
  auto claim = try_lock_pool(manager, chosen->first);
  if (!claim) return std::nullopt;
  // Unreachable objects go to a cruft pack and are dropped only past the hour the mirrors keep
  // them for: a push landing during the repack, or a commit unreferenced a moment ago, survives.
  const std::vector<std::string> args{"repack", "-d", "--cruft", "--cruft-expiration=1.hour.ago",
                                      "--quiet"};
  const GitScope scope = pool_scope(manager);
  const std::string& pool = chosen->first;
  auto mirror = hold_mirror_at(work->fd.get(), pool, manager.mirror_path(pool));
  if (!mirror) return std::nullopt;
  // Claimed: what git would open and wait on in the mirror goes; in the worktree it waits for
  // the pool's next apply, which mends it with the rest.
  (void)remove_special_git_entries(mirror->get());
  if (!git_command(kHeldFolder, args, scope.at(mirror->get(), GitFolder::bare))) {
    return std::nullopt;
  }
  if (auto tree = hold_worktree_at(work->fd.get(), pool, manager.worktree_path(pool));
      tree && !unusable_git_file(tree->git.get(), false)) {
    (void)git_command(kHeldFolder, args, scope.at(tree->tree.get(), GitFolder::worktree));
  }
  return chosen;
}

}  // namespace merovane::agent::workspace
