#include "agent/workspace/tree_id.h"

#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/pool_git_files.h"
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

/// The worktree's git checked and made the pool's own before a computation: a file git would
/// open that is not a plain one refuses it, and the configuration is the daemon's.
tl::expected<void, std::string> ready_for_tree(const std::filesystem::path& dir) {
  if (auto unusable = unusable_git_file(dir, false)) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", *unusable));
  }
  std::filesystem::path mirror = dir;
  mirror += ".git";
  if (auto restored = restore_pool_config(dir, mirror); !restored) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", restored.error()));
  }
  return {};
}

/// A git command on the private index `index`, with `input` on its standard input; its output,
/// or its trimmed standard error.
tl::expected<std::string, std::string> index_git(const std::filesystem::path& dir,
                                                 const std::filesystem::path& index,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string> input,
                                                 const GitScope& scope) {
  GitInvocation inv;
  inv.args = {"-C", dir.string()};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  inv.env = {{"GIT_INDEX_FILE", index.string()}};
  inv.input = std::move(input);
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run) return tl::unexpected(run.error().text);
  if (run->success()) return std::move(run->out);
  return tl::unexpected(git_error_text(run->err));
}

/// `index` made afresh from HEAD's tree, then given the tracked files as the worktree holds
/// them. Nothing of the worktree's own index is read: a flag that tells git to skip a file, or
/// stat data that matches a rewritten one, is the job's to set. Every tracked file is read.
tl::expected<std::string, std::string> tracked_as_they_are(const std::filesystem::path& dir,
                                                           const std::filesystem::path& index,
                                                           const GitScope& scope) {
  std::vector<std::string> args{"read-tree", "HEAD"};
  if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
  args = {"add", "-u"};
  return git_with_index_output(dir, index, args, scope);
}

/// ls-files' NUL-separated list as update-index reads it; a nested repository, listed with a
/// final slash, goes in by its name as `add` would take it.
std::string untracked_for_index(std::string_view listed) {
  std::string paths;
  while (!listed.empty()) {
    std::size_t nul = listed.find('\0');
    std::string_view path = listed.substr(0, nul);
    listed.remove_prefix(nul == std::string_view::npos ? listed.size() : nul + 1);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) continue;
    paths.append(path);
    paths.push_back('\0');
  }
  return paths;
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
  if (auto ready = ready_for_tree(dir); !ready) return tl::unexpected(ready.error());
  const std::filesystem::path index = fresh_private_index(dir, "verify");
  auto result = [&]() -> tl::expected<std::string, std::string> {
    if (auto r = tracked_as_they_are(dir, index, scope); !r) return r;
    // The untracked files but what the commit's own ignore files name: neither the exclude
    // file in `.git` nor a configured one is read, and a file a job hid there counts.
    std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-per-directory=.gitignore",
                                  "--", "."};
    for (auto& spec : warm_exclusions(warm)) args.push_back(std::move(spec));
    auto listed = index_git(dir, index, args, std::nullopt, scope);
    if (!listed) return listed;
    if (auto paths = untracked_for_index(*listed); !paths.empty()) {
      args = {"update-index", "--add", "-z", "--stdin"};
      if (auto r = index_git(dir, index, args, std::move(paths), scope); !r) return r;
    }
    args = {"write-tree"};
    return git_with_index_output(dir, index, args, scope);
  }();
  drop_private_index(index);
  return result;
}

tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope) {
  if (auto ready = ready_for_tree(dir); !ready) return tl::unexpected(ready.error());
  const std::filesystem::path index = fresh_private_index(dir, "guard");
  auto tree = [&]() -> tl::expected<std::string, std::string> {
    if (auto r = tracked_as_they_are(dir, index, scope); !r) return r;
    std::vector<std::string> args{"write-tree"};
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
