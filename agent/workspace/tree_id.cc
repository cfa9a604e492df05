#include "agent/workspace/tree_id.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/warm.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

namespace {

std::atomic<std::uint64_t> private_index_counter{0};

/// A private index of this process under `.git`, named afresh for one computation. A git killed
/// while it held the name's lock (a second stop, a crash, power loss) leaves `<name>.lock`, and
/// a later daemon may get the same pid: what lies under the name and its lock is removed first,
/// as no one else uses a name of this process.
std::filesystem::path fresh_private_index(const std::filesystem::path& dir, std::string_view kind) {
  std::filesystem::path index =
      dir / ".git" /
      fmt::format("merovane-{}-index-{}-{}", kind, ::getpid(), private_index_counter.fetch_add(1));
  drop_private_index(index);
  return index;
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
  const std::filesystem::path index = fresh_private_index(dir, "verify");
  if (auto copied = copy_private_index(dir / ".git" / "index", index); !copied) {
    drop_private_index(index);
    return tl::unexpected(copied.error());
  }

  auto result = [&]() -> tl::expected<std::string, std::string> {
    std::vector<std::string> args{"add", "-u"};
    if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
    args = {"add", "-A", "--", "."};
    for (auto& spec : warm_exclusions(warm)) args.push_back(std::move(spec));
    if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
    args = {"write-tree"};
    return git_with_index_output(dir, index, args, scope);
  }();
  drop_private_index(index);
  return result;
}

tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope) {
  const std::filesystem::path index = fresh_private_index(dir, "guard");
  if (auto copied = copy_private_index(dir / ".git" / "index", index); !copied) {
    drop_private_index(index);
    // A guard that cannot tell says why, in the words of the step that failed.
    return tl::unexpected(fmt::format("copy of the index: {}", copied.error()));
  }
  auto tree = [&]() -> tl::expected<std::string, std::string> {
    std::vector<std::string> args{"add", "-u"};
    if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
    args = {"write-tree"};
    return git_with_index_output(dir, index, args, scope);
  }();
  drop_private_index(index);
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
  return write_guard_tree(manager.worktree_path(pool), pool_scope(manager));
}

tl::expected<std::string, std::string> pool_tree_id(WorkspaceManager& manager,
                                                    const std::string& pool) {
  auto warm = warm_paths(manager, pool);
  return recompute_tree_id(manager.worktree_path(pool), warm, pool_scope(manager));
}

}  // namespace merovane::agent::workspace
