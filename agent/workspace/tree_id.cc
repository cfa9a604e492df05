#include "agent/workspace/tree_id.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/warm.h"

namespace merovane::agent::workspace {

namespace {

std::atomic<std::uint64_t> verify_index_counter{0};

}  // namespace

GitScope pool_scope(const WorkspaceManager& manager) {
  return GitScope{manager.work_dir(), manager.settings().git_deadline, std::nullopt};
}

tl::expected<std::string, std::string> recompute_tree_id(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& warm,
                                                         const GitScope& scope) {
  std::uint64_t n = verify_index_counter.fetch_add(1);
  std::filesystem::path index =
      dir / ".git" / fmt::format("merovane-verify-index-{}-{}", ::getpid(), n);
  if (auto copied = copy_private_index(dir / ".git" / "index", index); !copied) {
    return tl::unexpected(copied.error());
  }

  auto result = [&]() -> tl::expected<std::string, std::string> {
    std::vector<std::string> args{"add", "-u"};
    if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
    args = {"add", "-A", "--", "."};
    for (const auto& w : warm) {
      args.push_back(fmt::format(":(exclude,glob)**/{}", w));
      args.push_back(fmt::format(":(exclude,glob)**/{}/**", w));
    }
    if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
    args = {"write-tree"};
    return git_with_index_output(dir, index, args, scope);
  }();
  std::error_code ec;
  std::filesystem::remove(index, ec);
  return result;
}

std::optional<std::string> write_guard_tree(const std::filesystem::path& dir,
                                            const GitScope& scope) {
  std::filesystem::path index = dir / ".git" / "merovane-guard-index";
  if (!copy_private_index(dir / ".git" / "index", index)) return std::nullopt;
  std::optional<std::string> tree;
  std::vector<std::string> args{"add", "-u"};
  if (git_with_index(dir, index, args, scope)) {
    args = {"write-tree"};
    tree = git_with_index(dir, index, args, scope);
  }
  std::error_code ec;
  std::filesystem::remove(index, ec);
  return tree;
}

std::optional<std::string> pool_guard_tree(const WorkspaceManager& manager,
                                           const std::string& pool) {
  return write_guard_tree(manager.worktree_path(pool), pool_scope(manager));
}

std::optional<std::string> pool_tree_id(WorkspaceManager& manager, const std::string& pool) {
  auto warm = warm_paths(manager, pool);
  auto tree = recompute_tree_id(manager.worktree_path(pool), warm, pool_scope(manager));
  if (!tree) return std::nullopt;
  return *tree;
}

}  // namespace merovane::agent::workspace
