#include "agent/workspace/tree_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/warm.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

namespace {

std::atomic<std::uint64_t> private_index_counter{0};

/// A private index of this process under `.git`, named afresh for one computation. A git killed
/// while it held the name's lock (a second stop, a crash, power loss) leaves `<name>.lock`, and
/// a later daemon may get the same pid: what lies under the name and its lock is removed first,
/// as no one else uses a name of this process.
std::string fresh_private_index(int git_dir, std::string_view kind) {
  std::string index =
      fmt::format("merovane-{}-index-{}-{}", kind, ::getpid(), private_index_counter.fetch_add(1));
  drop_private_index_at(git_dir, index);
  return index;
}

/// The worktree of one computation, held: the scope's own folder when it holds one, else `dir`
/// opened; its `.git` and object store are never reached through a link.
struct TreeFolders {
  core::sys::UniqueFd opened;
  int tree = -1;
  core::sys::UniqueFd git;
};

tl::expected<TreeFolders, std::string> tree_folders(const std::filesystem::path& dir,
                                                    const GitScope& scope) {
  TreeFolders f;
  if (scope.dir_fd >= 0) {
    f.tree = scope.dir_fd;
  } else {
    f.opened = core::sys::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!f.opened) return tl::unexpected(core::sys::errno_text(errno));
    f.tree = f.opened.get();
  }
  auto git = hold_repository_of(f.tree, dir);
  if (!git) return tl::unexpected(git.error().target_text());
  f.git = std::move(*git);
  return f;
}

/// Runs `steps` through the private index `kind` of the worktree `dir`, a copy of its own index;
/// the private index goes when they end.
template <class Steps>
tl::expected<std::string, std::string> with_private_index(const std::filesystem::path& dir,
                                                          std::string_view kind,
                                                          std::string_view copy_words,
                                                          const GitScope& scope, Steps steps) {
  auto held = tree_folders(dir, scope);
  if (!held) return tl::unexpected(held.error());
  const std::string index = fresh_private_index(held->git.get(), kind);
  if (auto copied = copy_private_index_at(held->git.get(), "index", index); !copied) {
    drop_private_index_at(held->git.get(), index);
    return tl::unexpected(fmt::format("{}{}", copy_words, copied.error()));
  }
  const GitScope in = scope.at(held->tree, GitFolder::worktree);
  auto result = steps(std::filesystem::path(".git") / index, in);
  drop_private_index_at(held->git.get(), index);
  return result;
}

/// What `changed_paths` reads of git's list: enough for many whole names of any length.
constexpr std::size_t kChangedPathsBytes = 64 * 1024;

}  // namespace

GitScope pool_scope(const WorkspaceManager& manager) {
  return GitScope{manager.work_dir(), manager.settings().git_deadline, std::nullopt, {}};
}

GitScope worktree_scope(const WorkspaceManager& manager) {
  GitScope scope = pool_scope(manager);
  if (const auto& mask = manager.settings().worktree_mask) scope.launcher = mask->git;
  return scope;
}

std::vector<std::string> warm_exclusions(const std::vector<std::string>& warm) {
  std::vector<std::string> specs;
  specs.reserve(warm.size() * 2);
  for (const auto& w : warm) {
    specs.push_back(fmt::format(":(exclude,glob)**/{}", w));
    specs.push_back(fmt::format(":(exclude,glob)**/{}/**", w));
  }
  return specs;
}

tl::expected<std::string, std::string> recompute_tree_id(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& warm,
                                                         const GitScope& scope) {
  return with_private_index(
      dir, "verify", "", scope,
      [&](const std::filesystem::path& index,
          const GitScope& in) -> tl::expected<std::string, std::string> {
        std::vector<std::string> args{"add", "-u"};
        if (auto r = git_with_index_output(kHeldFolder, index, args, in); !r) return r;
        args = {"add", "-A", "--", "."};
        for (auto& spec : warm_exclusions(warm)) args.push_back(std::move(spec));
        if (auto r = git_with_index_output(kHeldFolder, index, args, in); !r) return r;
        args = {"write-tree"};
        return git_with_index_output(kHeldFolder, index, args, in);
      });
}

tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope) {
  // A guard that cannot tell says why, in the words of the step that failed.
  auto tree = with_private_index(
      dir, "guard", "copy of the index: ", scope,
      [&](const std::filesystem::path& index,
          const GitScope& in) -> tl::expected<std::string, std::string> {
        std::vector<std::string> args{"add", "-u"};
        if (auto r = git_with_index_output(kHeldFolder, index, args, in); !r) return r;
        args = {"write-tree"};
        return git_with_index_output(kHeldFolder, index, args, in);
      });
  return tree;
}

bool is_private_index_name(std::string_view name) {
  for (std::string_view kind : {"merovane-guard-index", "merovane-verify-index-", "merovane-index-"}) {
    if (name.starts_with(kind)) return true;
  }
  return false;
}

std::vector<std::string> changed_paths(const std::filesystem::path& dir, const std::string& from,
                                       const std::string& to, std::size_t limit,
                                       const GitScope& scope) {
  // Ids reach git's command line: nothing but an object id may look like an option there.
  if (check_object_id(from) || check_object_id(to)) return {};
  GitInvocation inv;
  inv.args = {"-C", dir.string(), "-c", "core.quotepath=false", "diff-tree", "-r",
              "--name-only", "--no-renames", from, to};
  inv.env = {{"LC_ALL", "C"}};
  inv.bound_by(scope);
  // A job may have rewritten every file of a large tree: only the head of the list is read.
  inv.out_cap = kChangedPathsBytes;
  auto run = run_git_process(inv);
  if (!run || !run->success()) return {};
  std::vector<std::string> paths;
  std::string_view rest = run->out;
  // Whole lines only: the last one may have been cut by the cap.
  for (auto nl = rest.find('\n'); nl != std::string_view::npos && paths.size() < limit;
       nl = rest.find('\n')) {
    if (nl > 0) paths.push_back(core::text::utf8_lossy(rest.substr(0, nl)));
    rest.remove_prefix(nl + 1);
  }
  return paths;
}

tl::expected<std::string, std::string> pool_guard_tree(const WorkspaceManager& manager,
                                                       const std::string& pool) {
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return tl::unexpected(held.error().reason);
  const GitScope scope = pool_scope(manager).at(held->worktree.tree.get(), GitFolder::worktree);
  return write_guard_tree(manager.worktree_path(pool), scope);
}

tl::expected<std::string, std::string> pool_tree_id(WorkspaceManager& manager,
                                                    const std::string& pool) {
  auto warm = warm_paths(manager, pool);
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return tl::unexpected(held.error().reason);
  const GitScope scope = pool_scope(manager).at(held->worktree.tree.get(), GitFolder::worktree);
  return recompute_tree_id(manager.worktree_path(pool), warm, scope);
}

std::vector<std::string> pool_changed_paths(const WorkspaceManager& manager,
                                            const std::string& pool, const std::string& from,
                                            const std::string& to, std::size_t limit) {
  auto held = hold_pool_worktree(manager, pool);
  if (!held) return {};
  const GitScope scope = pool_scope(manager).at(held->worktree.tree.get(), GitFolder::worktree);
  return changed_paths(kHeldFolder, from, to, limit, scope);
}

}  // namespace merovane::agent::workspace
