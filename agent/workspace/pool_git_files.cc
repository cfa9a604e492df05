#include "agent/workspace/pool_git_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/tree_id.h"
#include "core/fs/atomic_file.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::workspace {

namespace {

/// Files git opens, reads or appends to in a worktree's `.git` during the daemon's commands:
/// each must be a plain file when it is there at all.
constexpr std::array<std::string_view, 15> kPlainGitFiles = {
    "config",
    "packed-refs",
    "shallow",
    "ORIG_HEAD",
    "FETCH_HEAD",
    "logs/HEAD",
    "info/exclude",
    "info/attributes",
    "info/sparse-checkout",
    "info/grafts",
    "objects/info/alternates",
    "objects/info/http-alternates",
    "objects/info/commit-graph",
    "objects/info/commit-graphs/commit-graph-chain",
    "objects/pack/multi-pack-index"};

/// Names that send git into another repository or object store, or change which files of the
/// commit it looks at: the daemon never makes them, so whatever stands there is a job's.
/// Replace refs swap one object for another in every git that reads them.
constexpr std::array<std::string_view, 10> kForeignGitFiles = {
    "commondir",         "gitdir",          "info/attributes", "info/sparse-checkout",
    "info/grafts",       "objects/info/alternates", "objects/info/http-alternates",
    "config.worktree",   "info/exclude",    "refs/replace"};

/// Locks git takes by these names; under the exclusive lease none of them is held.
constexpr std::array<std::string_view, 7> kGitLocks = {
    "index.lock",   "HEAD.lock",       "config.lock", "packed-refs.lock",
    "ORIG_HEAD.lock", "shallow.lock", "FETCH_HEAD.lock"};

constexpr std::string_view kDefaultHead = "ref: refs/heads/master\n";

/// The folder that holds the entry `name` (pieces separated by "/") of the folder held as
/// `root`, reached piece by piece without following a link, and the entry's last piece. `error`
/// is the errno of the piece that could not be opened as a folder (ELOOP: a link, ENOTDIR:
/// something else, ENOENT: nothing), `failed_at` that piece's name within `root`.
struct ParentOf {
  core::sys::UniqueFd held;
  int fd = -1;
  std::string leaf;
  int error = 0;
  std::string failed_at;
};

ParentOf parent_of(int root, std::string_view name) {
  ParentOf p;
  p.fd = root;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) {
      p.leaf = std::string(name.substr(at));
      return p;
    }
    const std::string piece(name.substr(at, slash - at));
    core::sys::UniqueFd next(
        ::openat(p.fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      p.error = errno;
      p.failed_at = std::string(name.substr(0, slash));
      p.fd = -1;
      return p;
    }
    p.held = std::move(next);
    p.fd = p.held.get();
    at = slash + 1;
  }
}

std::string kind_words(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

/// What stands at the entry `name` of the folder held as `root` in words, or none when nothing
/// does. An entry reached through a link counts as one: git would follow it.
std::optional<std::string> kind_at(int root, std::string_view name) {
  ParentOf p = parent_of(root, name);
  if (p.fd < 0) {
    if (p.error == ENOENT || p.error == ENOTDIR) return std::nullopt;
    if (p.error == ELOOP) return fmt::format("reached through the symbolic link .git/{}", p.failed_at);
    return core::sys::errno_text(p.error);
  }
  struct stat st {};
  if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return core::sys::errno_text(errno);
  }
  return kind_words(st.st_mode);
}

bool plain_file_or_nothing(const std::optional<std::string>& kind) {
  return !kind || *kind == "a file";
}

/// The branch a HEAD of this text names ("refs/heads/x"), when it is a plain reference to one
/// whose name cannot leave the refs folder.
std::optional<std::string> head_branch(std::string_view text) {
  if (!text.starts_with("ref: ")) return std::nullopt;
  text.remove_prefix(5);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with("refs/heads/") || text.size() == 11) return std::nullopt;
  std::string_view rest = text.substr(11);
  for (std::size_t at = 0; at <= rest.size();) {
    const std::size_t slash = std::min(rest.find('/', at), rest.size());
    const std::string_view piece = rest.substr(at, slash - at);
    if (piece.empty() || piece == "." || piece == ".." || piece.ends_with(".lock")) {
      return std::nullopt;
    }
    at = slash + 1;
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':' || c == '?' ||
        c == '*' || c == '[' || c == '~' || c == '^' || c == ' ') {
      return std::nullopt;
    }
  }
  return std::string(text);
}

bool is_object_id_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// HEAD's text when it is a plain file of the kind git reads: a branch reference or an id.
std::optional<std::string> usable_head(int git_dir) {
  auto text = read_plain_file_at(git_dir, "HEAD", 4096);
  if (!text) return std::nullopt;
  if (!head_branch(*text) && !is_object_id_text(*text)) return std::nullopt;
  return text;
}

/// The files of the `.git` held as `git_dir` that must be plain when present: the fixed ones,
/// the branch HEAD names with its log, and the object store's packs.
std::vector<std::string> plain_names(int git_dir, const std::optional<std::string>& head,
                                     bool with_index) {
  std::vector<std::string> names(kPlainGitFiles.begin(), kPlainGitFiles.end());
  if (with_index) names.emplace_back("index");
  if (head) {
    if (auto branch = head_branch(*head)) {
      names.push_back(*branch);
      names.push_back("logs/" + *branch);
    }
  }
  // The folder that holds the packs' entries.
  const ParentOf packs = parent_of(git_dir, "objects/pack/entry");
  if (packs.fd >= 0) {
    if (auto reader = core::fs::DirReader::open_at(packs.fd)) {
      while (auto name = reader->next()) names.push_back("objects/pack/" + std::string(*name));
    }
  }
  return names;
}

/// Removes the entry `name` of the `.git` held as `git_dir` (a path of several pieces allowed),
/// whatever it is; when a piece on the way is a link, that link goes (never followed).
tl::expected<void, std::string> remove_git_entry(int git_dir, const std::string& name) {
  ParentOf p = parent_of(git_dir, name);
  int dir = p.fd;
  std::string entry = p.leaf;
  if (dir < 0) {
    if (p.error == ENOENT || p.error == ENOTDIR) return {};
    if (p.error != ELOOP) {
      return tl::unexpected(fmt::format(".git/{}: {}", p.failed_at, core::sys::errno_text(p.error)));
    }
    ParentOf link = parent_of(git_dir, p.failed_at);
    dir = link.fd;
    entry = link.leaf;
    if (dir < 0) {
      return tl::unexpected(fmt::format(".git/{}: {}", p.failed_at, core::sys::errno_text(link.error)));
    }
    auto removed = core::fs::remove_tree_at(dir, entry);
    if (!removed) return tl::unexpected(fmt::format(".git/{}: {}", p.failed_at, removed.error().text()));
    return {};
  }
  auto removed = core::fs::remove_tree_at(dir, entry);
  if (!removed) return tl::unexpected(fmt::format(".git/{}: {}", name, removed.error().text()));
  return {};
}

/// Whether the exclude file `name` of the `.git` held as `git_dir` is the one a clone starts
/// with: comments alone.
bool only_comments(int git_dir, std::string_view name) {
  auto text = read_plain_file_at(git_dir, name);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') return false;
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return true;
}

/// How deep the walks below go (one descriptor per level).
constexpr int kGitWalkDepth = 256;

bool is_rule_file_name(std::string_view name) {
  return name == ".gitignore" || name == ".gitattributes";
}

/// Neither a plain file, a folder nor a link: what git would open and wait on (a FIFO), or
/// fail on in its own terms only after it waited (a socket, a device).
bool is_special_type(unsigned char type) {
  return type != DT_REG && type != DT_DIR && type != DT_LNK;
}

unsigned char entry_type(int dir, const core::fs::DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st {};
  const std::string name(e.name);
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;
}

/// What the walk of a worktree tells: `special(folder, name, path)` for an entry the daemon's
/// git would open and wait on (answering false ends the walk), `rule(path)` for every ignore
/// or attribute file that is a file or a link.
template <class Special, class Rule>
bool walk_worktree(int dir, const std::string& rel, const std::vector<std::string>& warm,
                   int depth, Special& special, Rule& rule);

/// A `.git` in a folder below the worktree (held as `dir`, at `rel`): git reads a nested
/// repository's HEAD and side files to tell whether the folder is one, and follows a `.git`
/// file or link anywhere. Such a `.git` that is not a folder, and any entry at the top of one
/// that is neither a file, a folder nor a link, counts as special.
template <class Special>
bool check_nested_git(int dir, const std::string& rel, unsigned char type, Special& special) {
  const std::string path = rel + "/.git";
  if (type != DT_DIR) return special(dir, std::string(".git"), path);
  core::sys::UniqueFd git(::openat(dir, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git) return true;
  std::vector<std::string> names;
  if (auto reader = core::fs::DirReader::open_at(git.get())) {
    while (auto e = reader->next_entry()) {
      if (is_special_type(entry_type(git.get(), *e))) names.emplace_back(e->name);
    }
  }
  for (const std::string& name : names) {
    if (!special(git.get(), name, path + "/" + name)) return false;
  }
  return true;
}

/// Whether the folder held as `dir` holds a `.git` folder git takes for a repository of its own
/// (objects, refs and a HEAD it reads): git then lists the folder as one entry and never reads
/// the ignore or attribute files in it.
bool holds_nested_repository(int dir) {
  core::sys::UniqueFd git(::openat(dir, ".git", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!git) return false;
  for (const char* folder : {"objects", "refs"}) {
    struct stat st {};
    if (::fstatat(git.get(), folder, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return usable_head(git.get()).has_value();
}

template <class Special, class Rule>
bool walk_worktree(int dir, const std::string& rel, const std::vector<std::string>& warm,
                   int depth, Special& special, Rule& rule) {
  std::vector<std::string> folders;
  std::vector<std::string> rules;
  std::vector<std::string> specials;
  std::optional<unsigned char> nested_git;
  {
    auto reader = core::fs::DirReader::open_at(dir);
    if (!reader) return true;
    while (auto e = reader->next_entry()) {
      const std::string name(e->name);
      const unsigned char type = entry_type(dir, *e);
      if (type == DT_UNKNOWN) continue;
      if (name == ".git") {
        // The worktree's own is held and checked apart.
        if (!rel.empty()) nested_git = type;
        continue;
      }
      if (type == DT_DIR) {
        if (std::find(warm.begin(), warm.end(), name) == warm.end()) folders.push_back(name);
        continue;
      }
      if (!is_rule_file_name(name)) continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      if (is_special_type(type)) {
        specials.push_back(name);
      } else {
        rules.push_back(path);
      }
    }
  }
  for (const std::string& name : specials) {
    if (!special(dir, name, rel.empty() ? name : rel + "/" + name)) return false;
  }
  if (nested_git && !check_nested_git(dir, rel, *nested_git, special)) return false;
  if (nested_git == DT_DIR && holds_nested_repository(dir)) return true;
  for (std::string& path : rules) rule(std::move(path));
  // Each folder is entered after the listing above is closed: one descriptor per level.
  if (depth >= kGitWalkDepth) return true;
  for (const std::string& name : folders) {
    core::sys::UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    if (!walk_worktree(sub.get(), rel.empty() ? name : rel + "/" + name, warm, depth + 1,
                       special, rule)) {
      return false;
    }
  }
  return true;
}

/// Calls `found(folder, name, path)` for every entry below the `.git` held as `git_dir` that
/// is neither a plain file nor a folder, until it answers false (then false): the daemon's git
/// may open any of them (every ref when it lists refs, every loose object it reads), and it
/// makes none but files and folders there. `skip_objects` leaves the object store's folders
/// to `restore_special_objects`.
template <class Found>
bool walk_git(int dir, const std::string& rel, int depth, bool skip_objects, Found& found) {
  std::vector<std::string> folders;
  std::vector<std::string> odd;
  {
    auto reader = core::fs::DirReader::open_at(dir);
    if (!reader) return true;
    while (auto e = reader->next_entry()) {
      const unsigned char type = entry_type(dir, *e);
      if (type == DT_DIR) {
        if (!(skip_objects && rel.empty() && e->name == "objects")) folders.emplace_back(e->name);
      } else if (type != DT_REG && type != DT_UNKNOWN &&
                 !(rel.empty() && is_private_index_name(e->name))) {
        // The daemon's own index names are removed and made afresh by the daemon before each
        // use, never opened as they stand: a link a job left there decides nothing.
        odd.emplace_back(e->name);
      }
    }
  }
  for (const std::string& name : odd) {
    if (!found(dir, name, rel.empty() ? name : rel + "/" + name)) return false;
  }
  if (depth >= kGitWalkDepth) return true;
  for (const std::string& name : folders) {
    core::sys::UniqueFd sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    if (!walk_git(sub.get(), rel.empty() ? name : rel + "/" + name, depth + 1, skip_objects,
                  found)) {
      return false;
    }
  }
  return true;
}

/// What stands at the entry `name` of the folder held as `dir`, in words.
std::string kind_of_entry(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "gone";
  return kind_words(st.st_mode);
}

/// Removes every entry `walk_git` finds below the folder held as `dir`; "<path> (<kind>)" for
/// each, or the first failure's text.
tl::expected<std::vector<std::string>, std::string> remove_special_below(int dir,
                                                                         bool skip_objects) {
  std::vector<std::string> removed;
  std::optional<std::string> failed;
  auto found = [&](int folder, const std::string& name, std::string path) {
    const std::string kind = kind_of_entry(folder, name);
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      failed = fmt::format(".git/{}: {}", path, core::sys::errno_text(errno));
      return false;
    }
    removed.push_back(fmt::format(".git/{} ({})", path, kind));
    return true;
  };
  walk_git(dir, "", 0, skip_objects, found);
  if (failed) return tl::unexpected(*failed);
  return removed;
}

}  // namespace

std::optional<std::string> read_plain_file_at(int dir, std::string_view name,
                                              std::size_t max_bytes) {
  ParentOf p = parent_of(dir, name);
  if (p.fd < 0) return std::nullopt;
  core::fs::UntrustedReadOptions options;
  options.max_bytes = max_bytes;
  options.follow_last_link = false;
  auto file = core::fs::read_untrusted_at(p.fd, p.leaf, options);
  if (!file) return std::nullopt;
  return std::move(file->bytes);
}

WorktreeGitFiles worktree_git_files(int tree, const std::vector<std::string>& warm) {
  WorktreeGitFiles files;
  auto special = [&](int, const std::string&, std::string path) {
    files.special = std::move(path);
    return false;
  };
  auto rule = [&](std::string path) { files.rule_files.push_back(std::move(path)); };
  walk_worktree(tree, "", warm, 0, special, rule);
  return files;
}

tl::expected<std::vector<std::string>, std::string> remove_fifos_git_would_read(
    int tree, const std::vector<std::string>& warm) {
  std::vector<std::string> removed;
  std::optional<std::string> failed;
  auto special = [&](int dir, const std::string& name, std::string path) {
    // Removed from the folder the walk holds: the name is never looked up again from the top.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      failed = fmt::format("{}: {}", path, core::sys::errno_text(errno));
      return false;
    }
    removed.push_back(std::move(path));
    return true;
  };
  auto rule = [](const std::string&) {};
  walk_worktree(tree, "", warm, 0, special, rule);
  if (failed) return tl::unexpected(*failed);
  return removed;
}

std::optional<std::string> special_git_entry(int git_dir) {
  std::optional<std::string> first;
  auto found = [&](int dir, const std::string& name, std::string path) {
    first = fmt::format(".git/{} is {}", path, kind_of_entry(dir, name));
    return false;
  };
  walk_git(git_dir, "", 0, false, found);
  return first;
}

tl::expected<std::vector<std::string>, std::string> remove_special_git_entries(int git_dir) {
  return remove_special_below(git_dir, false);
}

tl::expected<std::vector<std::string>, std::string> restore_special_objects(int git_dir,
                                                                            int mirror) {
  ParentOf objects = parent_of(git_dir, "objects/entry");
  if (objects.fd < 0) return std::vector<std::string>{};
  ParentOf from = parent_of(mirror, "objects/entry");
  std::vector<std::string> restored;
  std::optional<std::string> failed;
  auto found = [&](int dir, const std::string& name, std::string path) {
    const std::string kind = kind_of_entry(dir, name);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      failed = fmt::format(".git/objects/{}: {}", path, core::sys::errno_text(errno));
      return false;
    }
    // A loose object the worktree got from its mirror (a local clone links them) is linked
    // again; one the mirror lacks is fetched again or missed in git's own words.
    const std::size_t slash = path.find('/');
    if (from.fd >= 0 && slash != std::string::npos) {
      const std::string fan = path.substr(0, slash);
      core::sys::UniqueFd src(
          ::openat(from.fd, fan.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (src && ::fstatat(src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode)) {
        if (::linkat(src.get(), name.c_str(), dir, name.c_str(), 0) != 0) {
          // Left missing: the fetch brings it again, or git names it missing.
        }
      }
    }
    restored.push_back(fmt::format(".git/objects/{} ({})", path, kind));
    return true;
  };
  walk_git(objects.fd, "", 0, false, found);
  if (failed) return tl::unexpected(*failed);
  return restored;
}

tl::expected<void, std::string> remove_worktree_entry(int tree, const std::string& path) {
  return remove_git_entry(tree, path);
}

std::string pool_config_text(std::string_view pool) {
  return fmt::format(
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "\tfilemode = true\n"
      "\tbare = false\n"
      "\tlogallrefupdates = true\n"
      "[remote \"origin\"]\n"
      "\turl = ../{}.git\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[branch \"master\"]\n"
      "\tremote = origin\n"
      "\tmerge = refs/heads/master\n"
      "[gc]\n"
      "\tauto = 0\n"
      "\tautoPackLimit = 0\n"
      "\tpruneExpire = 1.hour.ago\n",
      pool);
}

std::optional<std::string> unusable_git_file(int git_dir, bool with_index) {
  const std::optional<std::string> head_kind = kind_at(git_dir, "HEAD");
  if (head_kind != std::optional<std::string>("a file")) {
    return fmt::format(".git/HEAD is {}", head_kind.value_or("missing"));
  }
  const std::optional<std::string> head = usable_head(git_dir);
  if (!head) return std::string(".git/HEAD is not a reference git can read");
  for (std::string_view name : {"commondir", "gitdir", "config.worktree"}) {
    if (auto kind = kind_at(git_dir, name)) return fmt::format(".git/{} is {}", name, *kind);
  }
  for (const std::string& name : plain_names(git_dir, head, with_index)) {
    const std::optional<std::string> kind = kind_at(git_dir, name);
    if (!plain_file_or_nothing(kind)) return fmt::format(".git/{} is {}", name, *kind);
  }
  return special_git_entry(git_dir);
}

tl::expected<bool, std::string> restore_pool_config(int git_dir, std::string_view pool) {
  const std::string wanted = pool_config_text(pool);
  auto text = read_plain_file_at(git_dir, "config", 64 * 1024);
  if (text && *text == wanted) return false;
  const std::optional<std::string> kind = kind_at(git_dir, "config");
  // A rename does not replace a directory: it goes first, with everything in it.
  if (kind == std::optional<std::string>("a directory")) {
    if (auto removed = remove_git_entry(git_dir, "config"); !removed) {
      return tl::unexpected(removed.error());
    }
  }
  core::fs::AtomicWriteOptions write;
  write.mode = 0644;
  write.honour_umask = true;
  write.durable = false;
  if (auto written = core::fs::write_file_atomic_at(git_dir, "config", wanted, write, ".git");
      !written) {
    return tl::unexpected(fmt::format(".git/config: {}", written.error().text()));
  }
  return true;
}

tl::expected<GitHeal, std::string> heal_pool_git(int git_dir, std::string_view pool) {
  GitHeal heal;
  auto drop = [&](const std::string& name, bool tell) -> tl::expected<void, std::string> {
    const std::optional<std::string> kind = kind_at(git_dir, name);
    if (!kind) return {};
    if (auto removed = remove_git_entry(git_dir, name); !removed) {
      return tl::unexpected(removed.error());
    }
    if (tell) heal.rebuilt.push_back(fmt::format(".git/{} ({})", name, *kind));
    return {};
  };

  // HEAD first: the names below depend on the branch it names.
  std::optional<std::string> head = usable_head(git_dir);
  if (!head) {
    const std::optional<std::string> kind = kind_at(git_dir, "HEAD");
    if (kind && *kind != "a file") {
      if (auto removed = remove_git_entry(git_dir, "HEAD"); !removed) {
        return tl::unexpected(removed.error());
      }
    }
    core::fs::AtomicWriteOptions write;
    write.mode = 0644;
    write.honour_umask = true;
    write.durable = false;
    if (auto written = core::fs::write_file_atomic_at(git_dir, "HEAD", kDefaultHead, write, ".git");
        !written) {
      return tl::unexpected(fmt::format(".git/HEAD: {}", written.error().text()));
    }
    heal.rebuilt.push_back(fmt::format(".git/HEAD ({})", kind.value_or("missing")));
    head = std::string(kDefaultHead);
  }

  for (std::string_view lock : kGitLocks) {
    if (auto r = drop(std::string(lock), true); !r) return tl::unexpected(r.error());
  }
  if (auto branch = head_branch(*head)) {
    if (auto r = drop(*branch + ".lock", true); !r) return tl::unexpected(r.error());
  }
  // An index that is not a plain file goes; a plain one is made again from HEAD by the apply
  // that needs it (its flags and stat data are a job's to set).
  if (!plain_file_or_nothing(kind_at(git_dir, "index"))) {
    if (auto r = drop("index", true); !r) return tl::unexpected(r.error());
  }
  std::vector<std::string> private_names;
  if (auto reader = core::fs::DirReader::open_at(git_dir)) {
    while (auto name = reader->next()) {
      if (is_private_index_name(*name)) private_names.emplace_back(*name);
    }
  }
  for (const std::string& name : private_names) {
    // A file of an earlier daemon's computation is routine; anything else stood in its way.
    const std::optional<std::string> kind = kind_at(git_dir, name);
    if (auto r = drop(name, kind != std::optional<std::string>("a file")); !r) {
      return tl::unexpected(r.error());
    }
  }
  for (std::string_view foreign : kForeignGitFiles) {
    const std::string name(foreign);
    const bool routine = name == "info/exclude" &&
                         kind_at(git_dir, name) == std::optional<std::string>("a file") &&
                         only_comments(git_dir, name);
    if (auto r = drop(name, !routine); !r) return tl::unexpected(r.error());
  }
  for (const std::string& name : plain_names(git_dir, head, false)) {
    if (name == "config") continue;
    const std::optional<std::string> kind = kind_at(git_dir, name);
    if (plain_file_or_nothing(kind)) continue;
    if (auto r = drop(name, true); !r) return tl::unexpected(r.error());
  }
  // The object store's are restored from the mirror by the apply, which holds it.
  auto special = remove_special_below(git_dir, true);
  if (!special) return tl::unexpected(special.error());
  heal.rebuilt.insert(heal.rebuilt.end(), special->begin(), special->end());
  auto config = restore_pool_config(git_dir, pool);
  if (!config) return tl::unexpected(config.error());
  if (*config) heal.rebuilt.emplace_back(".git/config (not the pool's own)");
  return heal;
}

}  // namespace merovane::agent::workspace
