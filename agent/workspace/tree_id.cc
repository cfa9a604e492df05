#include "agent/workspace/tree_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/pool_git_files.h"
#include "agent/workspace/warm.h"
#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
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
  // The configuration first: whatever stands there (a FIFO included) is replaced, not opened.
  std::filesystem::path mirror = dir;
  mirror += ".git";
  if (auto restored = restore_pool_config(dir, mirror); !restored) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", restored.error()));
  }
  if (auto unusable = unusable_git_file(dir, false)) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", *unusable));
  }
  const std::vector<std::string> warm(std::begin(kDefaultWarm), std::end(kDefaultWarm));
  if (auto fifo = fifo_git_would_read(dir, warm)) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {} is a FIFO", *fifo));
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

/// The private indexes of the daemon's own last computations, by worktree and kind: their stat
/// data were taken when git read the files, and live in the daemon's memory, out of any job's
/// reach. A stat match then means an unchanged file (its change time cannot be set back), so
/// only what changed is read again.
class OwnIndexes {
 public:
  struct Kept {
    std::string bytes;
    struct timespec mtime {};  ///< the index file's: git tells racily clean entries by it
  };
  std::optional<Kept> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, Kept kept) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it != by_key_.end()) {
      held_ -= it->second.bytes.size();
      by_key_.erase(it);
    }
    // Bounded: past the bound a computation reads every file, as without a kept index.
    if (held_ + kept.bytes.size() > kOwnIndexBytes) return;
    held_ += kept.bytes.size();
    by_key_.emplace(key, std::move(kept));
  }

 private:
  static constexpr std::size_t kOwnIndexBytes = std::size_t{256} << 20;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> by_key_;
  std::size_t held_ = 0;
};

OwnIndexes& own_indexes() {
  // Never destroyed: a computation on the blocking pool may end while the process exits.
  static OwnIndexes* kept = new OwnIndexes();
  return *kept;
}

std::string own_index_key(const std::filesystem::path& dir, std::string_view kind) {
  return std::string(kind) + '\0' + dir.string();
}

/// `index` made from HEAD's tree, then given the tracked files as the worktree holds them.
/// Nothing of the worktree's own index is read: a flag that tells git to skip a file, or stat
/// data that match a rewritten one, are the job's to set. It starts from the daemon's own last
/// index of this kind when it has one (`read-tree --reset` keeps its stat data for the blobs that
/// still match HEAD), else from none, and then every tracked file is read.
tl::expected<std::string, std::string> tracked_as_they_are(const std::filesystem::path& dir,
                                                           const std::filesystem::path& index,
                                                           std::string_view kind,
                                                           const GitScope& scope) {
  std::vector<std::string> args{"read-tree", "HEAD"};
  if (auto kept = own_indexes().get(own_index_key(dir, kind))) {
    core::fs::AtomicWriteOptions write;
    write.mode = 0600;
    write.durable = false;
    write.if_exists = core::fs::IfExists::kKeep;
    if (core::fs::write_file_atomic(index, kept->bytes, write)) {
      // The time of the index git wrote, so the entries it would have read again as racily
      // clean are read again.
      const struct timespec times[2] = {kept->mtime, kept->mtime};
      if (::utimensat(AT_FDCWD, index.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) {
        args = {"read-tree", "--reset", "HEAD"};
      }
    }
  }
  if (auto r = git_with_index_output(dir, index, args, scope); !r) return r;
  args = {"add", "-u"};
  return git_with_index_output(dir, index, args, scope);
}

/// Keeps the private index of a computation that succeeded, for the next one of its kind.
void keep_own_index(const std::filesystem::path& dir, const std::filesystem::path& index,
                    std::string_view kind) {
  core::fs::UntrustedReadOptions read;
  read.follow_last_link = false;
  read.max_bytes = std::size_t{64} << 20;
  if (auto file = core::fs::read_untrusted(index, read)) {
    own_indexes().put(own_index_key(dir, kind),
                      OwnIndexes::Kept{std::move(file->bytes), file->stat.st_mtim});
  }
}

/// Whether an exclude file holds a pattern (a clone's holds comments alone).
bool has_patterns(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') return true;
  }
  return false;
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

/// How many exclude patterns of a job's own exclude file the guard looks at.
constexpr std::size_t kJobExcludePatterns = 512;

/// The exclude options that stand for what a job set up in the pool's git to hide files from
/// git beyond the commit's own ignore files: its `.git/info/exclude`, and the patterns of the
/// exclude file its configuration names. Empty when it set up none. (The daemon's git reads
/// neither; the guard reads them to show what they would have hidden.)
std::vector<std::string> exclusions_a_job_set(const std::filesystem::path& dir,
                                              const GitScope& scope) {
  std::vector<std::string> options;
  const std::filesystem::path info_exclude = dir / ".git" / "info" / "exclude";
  core::fs::UntrustedReadOptions read;
  read.follow_last_link = false;
  if (auto text = core::fs::read_untrusted_file(info_exclude, read);
      text && has_patterns(*text)) {
    options.push_back("--exclude-from=" + info_exclude.string());
  }
  // The configuration as the job left it, read as a plain file only, and handed to git whole.
  auto config = core::fs::read_untrusted_file(dir / ".git" / "config", read);
  if (!config) return options;
  GitInvocation inv;
  // Run outside any repository: git then opens nothing of the worktree's for it.
  inv.args = {"-C", "/", "config", "--file=-", "--get", "core.excludesFile"};
  inv.input = std::move(*config);
  inv.bound_by(scope);
  auto ran = run_git_process(inv);
  if (!ran || !ran->success()) return options;
  std::optional<std::string> named = git_text(ran->out);
  if (named->empty()) return options;
  std::filesystem::path file = *named;
  if (named->starts_with("~/")) {
    const char* home = std::getenv("HOME");
    file = std::filesystem::path(home ? home : "/") / named->substr(2);
  } else if (file.is_relative()) {
    file = dir / file;
  }
  // Whatever it names is only read, and only when it is a plain file of a sane size.
  read.follow_last_link = true;
  auto text = core::fs::read_untrusted_file(file, read);
  if (!text) return options;
  std::string_view rest = *text;
  while (!rest.empty() && options.size() < kJobExcludePatterns) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    options.push_back("--exclude=" + std::string(line));
  }
  return options;
}

/// The untracked files that `hiding` hides and the commit's own ignore files do not, as
/// update-index reads a list: what a job planted out of git's sight.
tl::expected<std::string, std::string> hidden_files(const std::filesystem::path& dir,
                                                    const std::filesystem::path& index,
                                                    const std::vector<std::string>& hiding,
                                                    const GitScope& scope) {
  std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-per-directory=.gitignore"};
  auto visible = index_git(dir, index, args, std::nullopt, scope);
  if (!visible) return visible;
  args.insert(args.end(), hiding.begin(), hiding.end());
  auto still = index_git(dir, index, args, std::nullopt, scope);
  if (!still) return still;
  std::set<std::string_view> kept;
  for (std::string_view rest = *still; !rest.empty();) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    kept.insert(rest.substr(0, nul));
    rest.remove_prefix(std::min(nul + 1, rest.size()));
  }
  std::string hidden;
  for (std::string_view rest = *visible; !rest.empty();) {
    const std::size_t nul = std::min(rest.find('\0'), rest.size());
    std::string_view path = rest.substr(0, nul);
    rest.remove_prefix(std::min(nul + 1, rest.size()));
    if (path.empty() || kept.count(path) != 0) continue;
    hidden.append(path);
    hidden.push_back('\0');
  }
  return untracked_for_index(hidden);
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
    if (auto r = tracked_as_they_are(dir, index, "verify", scope); !r) return r;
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
    auto tree = git_with_index_output(dir, index, args, scope);
    if (tree) keep_own_index(dir, index, "verify");
    return tree;
  }();
  drop_private_index(index);
  return result;
}

tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope) {
  // Read before the configuration is made the pool's own again: what the job set up to hide.
  const std::vector<std::string> hiding = exclusions_a_job_set(dir, scope);
  if (auto ready = ready_for_tree(dir); !ready) return tl::unexpected(ready.error());
  const std::filesystem::path index = fresh_private_index(dir, "guard");
  auto tree = [&]() -> tl::expected<std::string, std::string> {
    if (auto r = tracked_as_they_are(dir, index, "guard", scope); !r) return r;
    if (!hiding.empty()) {
      auto hidden = hidden_files(dir, index, hiding, scope);
      if (!hidden) return hidden;
      if (!hidden->empty()) {
        std::vector<std::string> args{"update-index", "--add", "-z", "--stdin"};
        if (auto r = index_git(dir, index, args, std::move(*hidden), scope); !r) return r;
      }
    }
    std::vector<std::string> args{"write-tree"};
    auto written = git_with_index_output(dir, index, args, scope);
    if (written) keep_own_index(dir, index, "guard");
    return written;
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
