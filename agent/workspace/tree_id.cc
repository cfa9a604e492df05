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
#include "agent/workspace/pool_folders.h"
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

/// The worktree's git checked and made the pool's own before a computation: a file git would
/// open that is not a plain one refuses it, and the configuration is the daemon's. The pool is
/// the worktree's name (`dir`'s last piece). The worktree's ignore and attribute files.
tl::expected<std::vector<std::string>, std::string> ready_for_tree(const std::filesystem::path& dir,
                                                                   const TreeFolders& held) {
  // The configuration first: whatever stands there (a FIFO included) is replaced, not opened.
  if (auto restored = restore_pool_config(held.git.get(), dir.filename().string()); !restored) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", restored.error()));
  }
  if (auto unusable = unusable_git_file(held.git.get(), false)) {
    return tl::unexpected(fmt::format("the pool's git cannot be used: {}", *unusable));
  }
  const std::vector<std::string> warm(std::begin(kDefaultWarm), std::end(kDefaultWarm));
  WorktreeGitFiles files = worktree_git_files(held.tree, warm);
  if (files.special) {
    return tl::unexpected(
        fmt::format("the pool's git cannot be used: {} is not a plain file", *files.special));
  }
  return std::move(files.rule_files);
}

/// A git command in the held worktree of `in` on the private index `index`, with `input` on its
/// standard input; its output, or its trimmed standard error.
tl::expected<std::string, std::string> index_git(const std::filesystem::path& index,
                                                 const std::vector<std::string>& args,
                                                 std::optional<std::string> input,
                                                 const GitScope& in) {
  GitInvocation inv;
  inv.args = {"-C", kHeldFolder.string()};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  inv.env = {{"GIT_INDEX_FILE", index.string()}};
  inv.input = std::move(input);
  inv.bound_by(in);
  auto run = run_git_process(inv);
  if (!run) return tl::unexpected(run.error().text);
  if (run->success()) return std::move(run->out);
  return tl::unexpected(git_error_text(run->err));
}

/// The name under which a computation's tree holds the attributes a job wrote into the pool's
/// git: not a file of any commit the pool is given, so the tree shows them as a change.
constexpr std::string_view kGitAttributesEntry = ".git info attributes (not the commit's)";

/// Whether a piece of `path` is one of the warm names: git is not let into those.
bool under_warm(std::string_view path, const std::vector<std::string>& warm) {
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (std::find(warm.begin(), warm.end(), path.substr(at, slash - at)) != warm.end()) return true;
    at = slash + 1;
  }
  return false;
}

/// Whether `path` names an attribute file.
bool is_attributes_path(std::string_view path) {
  return path == ".gitattributes" || path.ends_with("/.gitattributes");
}

/// The attribute files among `rules` and `.git/info/attributes` as they stand (name, inode,
/// size, change and modification times): when any of them changed, a file whose stat data
/// match may still read as other bytes to git.
std::string attributes_state(const TreeFolders& held, const std::vector<std::string>& rules) {
  std::string state;
  auto add = [&](int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    state += fmt::format("{}\0{} {} {}.{} {}.{}\n", name, st.st_ino, st.st_size,
                         st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec);
  };
  add(held.git.get(), "info/attributes");
  for (const std::string& path : rules) {
    if (is_attributes_path(path)) add(held.tree, path);
  }
  return state;
}

/// Puts into the private index `index` what else than the commit's files decides how git
/// compares and checks out files: the ignore and attribute files `rules` as they stand (an
/// entry of the commit's own stays as it was, one it lacks shows as added), and the
/// attributes of `.git/info/attributes` under `kGitAttributesEntry`. `untracked` (as
/// update-index reads a list) goes in with them.
tl::expected<void, std::string> add_rule_files(const TreeFolders& held,
                                               const std::filesystem::path& index,
                                               const std::vector<std::string>& rules,
                                               std::string untracked, const GitScope& in) {
  for (const std::string& path : rules) {
    untracked.append(path);
    untracked.push_back('\0');
  }
  if (!untracked.empty()) {
    std::vector<std::string> args{"update-index", "--add", "-z", "--stdin"};
    if (auto r = index_git(index, args, std::move(untracked), in); !r) {
      return tl::unexpected(r.error());
    }
  }
  auto attributes = read_plain_file_at(held.git.get(), "info/attributes");
  if (!attributes) return {};
  std::vector<std::string> args{"hash-object", "-w", "--stdin"};
  auto blob = index_git(index, args, std::move(*attributes), in);
  if (!blob) return tl::unexpected(blob.error());
  args = {"update-index", "--add", "--cacheinfo",
          fmt::format("100644,{},{}", git_text(*blob), kGitAttributesEntry)};
  if (auto r = index_git(index, args, std::nullopt, in); !r) return tl::unexpected(r.error());
  return {};
}

/// The private indexes of the daemon's own last computations, by worktree and kind: their stat
/// data were taken when git read the files, and live in the daemon's memory, out of any job's
/// reach. A stat match then means an unchanged file (its change time cannot be set back), so
/// only what changed is read again.
class OwnIndexes {
 public:
  struct Kept {
    std::string bytes;
    /// What decided how its files were read (`attributes_state`): stat data taken under other
    /// attributes say nothing of a file's bytes now.
    std::string attributes;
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

/// The private index `index` (an entry of the held `.git`) made from HEAD's tree, then given the
/// tracked files as the worktree holds them. Nothing of the worktree's own index is read: a flag
/// that tells git to skip a file, or stat data that match a rewritten one, are the job's to set.
/// It starts from the daemon's own last index of this kind when it has one (`read-tree --reset`
/// keeps its stat data for the blobs that still match HEAD), else from none, and then every
/// tracked file is read.
tl::expected<std::string, std::string> tracked_as_they_are(const std::filesystem::path& dir,
                                                           const TreeFolders& held,
                                                           const std::string& index,
                                                           std::string_view kind,
                                                           const std::string& attributes,
                                                           const GitScope& in) {
  const std::filesystem::path for_git = std::filesystem::path(".git") / index;
  std::vector<std::string> args{"read-tree", "HEAD"};
  if (auto kept = own_indexes().get(own_index_key(dir, kind));
      kept && kept->attributes == attributes) {
    core::fs::AtomicWriteOptions write;
    write.mode = 0600;
    write.durable = false;
    write.if_exists = core::fs::IfExists::kKeep;
    if (core::fs::write_file_atomic_at(held.git.get(), index, kept->bytes, write, ".git")) {
      // The time of the index git wrote, so the entries it would have read again as racily
      // clean are read again.
      const struct timespec times[2] = {kept->mtime, kept->mtime};
      if (::utimensat(held.git.get(), index.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) {
        args = {"read-tree", "--reset", "HEAD"};
      }
    }
  }
  if (auto r = git_with_index_output(kHeldFolder, for_git, args, in); !r) return r;
  args = {"add", "-u"};
  return git_with_index_output(kHeldFolder, for_git, args, in);
}

/// Keeps the private index of a computation that succeeded, for the next one of its kind.
void keep_own_index(const std::filesystem::path& dir, const TreeFolders& held,
                    const std::string& index, std::string_view kind, std::string attributes) {
  core::fs::UntrustedReadOptions read;
  read.follow_last_link = false;
  read.max_bytes = std::size_t{64} << 20;
  if (auto file = core::fs::read_untrusted_at(held.git.get(), index, read)) {
    own_indexes().put(own_index_key(dir, kind),
                      OwnIndexes::Kept{std::move(file->bytes), std::move(attributes),
                                       file->stat.st_mtim});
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

/// How many exclude patterns of a job's own exclude setup the guard looks at.
constexpr std::size_t kJobExcludePatterns = 512;

/// The patterns of an exclude file's text as `--exclude` options (as git reads such a file:
/// comments and blank lines skipped, trailing spaces not escaped by a backslash dropped).
void add_exclude_options(std::string_view text, std::vector<std::string>& options) {
  while (!text.empty() && options.size() < kJobExcludePatterns) {
    const std::size_t nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.back() == ' ' &&
           !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#') continue;
    options.push_back("--exclude=" + std::string(line));
  }
}

/// The exclude options that stand for what a job set up in the pool's git to hide files from
/// git beyond the commit's own ignore files: its `.git/info/exclude`, and the patterns of the
/// exclude file its configuration names. Empty when it set up none. (The daemon's git reads
/// neither; the guard reads them to show what they would have hidden.) Both are read here, as
/// plain files only, from the held folders: git is handed their patterns, never their names.
std::vector<std::string> exclusions_a_job_set(const TreeFolders& held, const GitScope& scope) {
  std::vector<std::string> options;
  if (auto text = read_plain_file_at(held.git.get(), "info/exclude"); text && has_patterns(*text)) {
    add_exclude_options(*text, options);
  }
  // The configuration as the job left it, read as a plain file only, and handed to git whole.
  auto config = read_plain_file_at(held.git.get(), "config");
  if (!config) return options;
  GitInvocation inv;
  // Run outside any repository: git then opens nothing of the worktree's for it.
  inv.args = {"-C", "/", "config", "--file=-", "--get", "core.excludesFile"};
  inv.input = std::move(*config);
  GitScope outside = scope;
  outside.dir_fd = -1;
  outside.folder = GitFolder::plain;
  inv.bound_by(outside);
  auto ran = run_git_process(inv);
  if (!ran || !ran->success()) return options;
  const std::string named = git_text(ran->out);
  if (named.empty()) return options;
  // Whatever it names is only read, and only when it is a plain file of a sane size; a name
  // relative to the worktree is read from the held one.
  core::fs::UntrustedReadOptions read;
  read.follow_last_link = true;
  std::filesystem::path file = named;
  int from = AT_FDCWD;
  if (named.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    file = std::filesystem::path(home ? home : "/") / named.substr(2);
  } else if (file.is_relative()) {
    from = held.tree;
  }
  auto text = core::fs::read_untrusted_at(from, file, read);
  if (!text) return options;
  add_exclude_options(text->bytes, options);
  return options;
}

/// The untracked files that `hiding` hides and the commit's own ignore files do not, as
/// update-index reads a list: what a job planted out of git's sight.
tl::expected<std::string, std::string> hidden_files(const std::filesystem::path& index,
                                                    const std::vector<std::string>& hiding,
                                                    const GitScope& in) {
  std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-per-directory=.gitignore"};
  auto visible = index_git(index, args, std::nullopt, in);
  if (!visible) return visible;
  args.insert(args.end(), hiding.begin(), hiding.end());
  auto still = index_git(index, args, std::nullopt, in);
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
  auto held = tree_folders(dir, scope);
  if (!held) return tl::unexpected(held.error());
  auto rules = ready_for_tree(dir, *held);
  if (!rules) return tl::unexpected(rules.error());
  std::erase_if(*rules, [&](const std::string& path) { return under_warm(path, warm); });
  const std::string attributes = attributes_state(*held, *rules);
  const GitScope in = scope.at(held->tree, GitFolder::worktree);
  const std::string index = fresh_private_index(held->git.get(), "verify");
  const std::filesystem::path for_git = std::filesystem::path(".git") / index;
  auto result = [&]() -> tl::expected<std::string, std::string> {
    if (auto r = tracked_as_they_are(dir, *held, index, "verify", attributes, in); !r) return r;
    // The untracked files but what the commit's own ignore files name: neither the exclude
    // file in `.git` nor a configured one is read, and a file a job hid there counts.
    std::vector<std::string> args{"ls-files", "-z", "--others", "--exclude-per-directory=.gitignore",
                                  "--", "."};
    for (auto& spec : warm_exclusions(warm)) args.push_back(std::move(spec));
    auto listed = index_git(for_git, args, std::nullopt, in);
    if (!listed) return listed;
    // An ignore file the commit lacks counts, or a file it hides would pass for none at all.
    if (auto r = add_rule_files(*held, for_git, *rules, untracked_for_index(*listed), in); !r) {
      return tl::unexpected(r.error());
    }
    args = {"write-tree"};
    auto tree = git_with_index_output(kHeldFolder, for_git, args, in);
    if (tree) keep_own_index(dir, *held, index, "verify", attributes);
    return tree;
  }();
  drop_private_index_at(held->git.get(), index);
  return result;
}

tl::expected<std::string, std::string> write_guard_tree(const std::filesystem::path& dir,
                                                        const GitScope& scope) {
  // A guard that cannot tell says why, in the words of the step that failed.
  auto held = tree_folders(dir, scope);
  if (!held) return tl::unexpected(held.error());
  // Read before the configuration is made the pool's own again: what the job set up to hide.
  const std::vector<std::string> hiding = exclusions_a_job_set(*held, scope);
  auto rules = ready_for_tree(dir, *held);
  if (!rules) return tl::unexpected(rules.error());
  // Attribute files decide what a tracked file's bytes are to git: one a job wrote moves the
  // tree. (An ignore file only hides untracked files, which the guard does not look at.)
  std::erase_if(*rules, [](const std::string& path) { return !is_attributes_path(path); });
  const std::string attributes = attributes_state(*held, *rules);
  const GitScope in = scope.at(held->tree, GitFolder::worktree);
  const std::string index = fresh_private_index(held->git.get(), "guard");
  const std::filesystem::path for_git = std::filesystem::path(".git") / index;
  auto tree = [&]() -> tl::expected<std::string, std::string> {
    if (auto r = tracked_as_they_are(dir, *held, index, "guard", attributes, in); !r) return r;
    if (!hiding.empty()) {
      auto hidden = hidden_files(for_git, hiding, in);
      if (!hidden) return hidden;
      if (!hidden->empty()) {
        std::vector<std::string> args{"update-index", "--add", "-z", "--stdin"};
        if (auto r = index_git(for_git, args, std::move(*hidden), in); !r) return r;
      }
    }
    if (auto r = add_rule_files(*held, for_git, *rules, {}, in); !r) {
      return tl::unexpected(r.error());
    }
    std::vector<std::string> args{"write-tree"};
    auto written = git_with_index_output(kHeldFolder, for_git, args, in);
    if (written) keep_own_index(dir, *held, index, "guard", attributes);
    return written;
  }();
  drop_private_index_at(held->git.get(), index);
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
  // A job's start and end: what a job left in the mirror that is neither a file nor a folder
  // (no ref or object ever is) would hold the next push of any client, which lists its refs.
  if (auto mirror = hold_mirror_at(held->work.get(), pool, manager.mirror_path(pool))) {
    (void)remove_special_git_entries(mirror->get());
  }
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
