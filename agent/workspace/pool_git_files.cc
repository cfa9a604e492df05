#include "agent/workspace/pool_git_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/tree_id.h"
#include "core/fs/atomic_file.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/error.h"

namespace merovane::agent::workspace {

namespace fs = std::filesystem;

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
constexpr std::array<std::string_view, 9> kForeignGitFiles = {
    "commondir",         "gitdir",          "info/attributes", "info/sparse-checkout",
    "info/grafts",       "objects/info/alternates", "objects/info/http-alternates",
    "config.worktree",   "info/exclude"};

/// Locks git takes by these names; under the exclusive lease none of them is held.
constexpr std::array<std::string_view, 7> kGitLocks = {
    "index.lock",   "HEAD.lock",       "config.lock", "packed-refs.lock",
    "ORIG_HEAD.lock", "shallow.lock", "FETCH_HEAD.lock"};

constexpr std::string_view kDefaultHead = "ref: refs/heads/master\n";

/// What stands at `path` in words, or none when nothing does.
std::optional<std::string> kind_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return core::sys::errno_text(errno);
  }
  if (S_ISREG(st.st_mode)) return std::string("a file");
  if (S_ISDIR(st.st_mode)) return std::string("a directory");
  if (S_ISLNK(st.st_mode)) return std::string("a symbolic link");
  if (S_ISFIFO(st.st_mode)) return std::string("a FIFO");
  if (S_ISSOCK(st.st_mode)) return std::string("a socket");
  return std::string("a device");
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
std::optional<std::string> usable_head(const fs::path& dotgit) {
  core::fs::UntrustedReadOptions options;
  options.max_bytes = 4096;
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_file(dotgit / "HEAD", options);
  if (!text) return std::nullopt;
  if (!head_branch(*text) && !is_object_id_text(*text)) return std::nullopt;
  return *text;
}

/// The files of `dotgit` that must be plain when present: the fixed ones, the branch HEAD
/// names with its log, and the object store's packs.
std::vector<std::string> plain_names(const fs::path& dotgit, const std::optional<std::string>& head,
                                     bool with_index) {
  std::vector<std::string> names(kPlainGitFiles.begin(), kPlainGitFiles.end());
  if (with_index) names.emplace_back("index");
  if (head) {
    if (auto branch = head_branch(*head)) {
      names.push_back(*branch);
      names.push_back("logs/" + *branch);
    }
  }
  std::error_code ec;
  for (fs::directory_iterator it(dotgit / "objects" / "pack", ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back("objects/pack/" + it->path().filename().string());
  }
  return names;
}

/// Removes the entry `name` of `dotgit` (a path of several pieces allowed), whatever it is.
tl::expected<void, std::string> remove_git_entry(const fs::path& dotgit, const std::string& name) {
  const fs::path full = dotgit / name;
  auto removed = core::fs::remove_tree(full.parent_path(), full.filename().string());
  if (!removed) return tl::unexpected(fmt::format(".git/{}: {}", name, removed.error().text()));
  return {};
}

/// Whether a file of this text is the exclude file a clone starts with: comments alone.
bool only_comments(const fs::path& path) {
  core::fs::UntrustedReadOptions options;
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_file(path, options);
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

/// Calls `found` with the relative path of every FIFO git would read as an ignore or attribute
/// file, until it answers false. Links are never followed; unreadable folders are passed over.
template <class Found>
void walk_for_fifos(const fs::path& worktree, const std::vector<std::string>& warm, Found found) {
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    std::error_code kind_ec;
    const fs::file_type type = entry.symlink_status(kind_ec).type();
    if (type == fs::file_type::directory) {
      if (name == ".git" || std::find(warm.begin(), warm.end(), name) != warm.end()) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (type != fs::file_type::fifo || (name != ".gitignore" && name != ".gitattributes")) continue;
    if (!found(entry.path().lexically_relative(worktree).string())) return;
  }
}

}  // namespace

std::optional<std::string> fifo_git_would_read(const fs::path& worktree,
                                               const std::vector<std::string>& warm) {
  std::optional<std::string> first;
  walk_for_fifos(worktree, warm, [&](std::string path) {
    first = std::move(path);
    return false;
  });
  return first;
}

tl::expected<std::vector<std::string>, std::string> remove_fifos_git_would_read(
    const fs::path& worktree, const std::vector<std::string>& warm) {
  std::vector<std::string> found;
  walk_for_fifos(worktree, warm, [&](std::string path) {
    found.push_back(std::move(path));
    return true;
  });
  for (const std::string& path : found) {
    const fs::path full = worktree / path;
    if (::unlink(full.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(fmt::format("{}: {}", path, core::sys::errno_text(errno)));
    }
  }
  return found;
}

std::string pool_config_text(const fs::path& mirror) {
  return fmt::format(
      "[core]\n"
      "\trepositoryformatversion = 0\n"
      "\tfilemode = true\n"
      "\tbare = false\n"
      "\tlogallrefupdates = true\n"
      "[remote \"origin\"]\n"
      "\turl = {}\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[branch \"master\"]\n"
      "\tremote = origin\n"
      "\tmerge = refs/heads/master\n"
      "[gc]\n"
      "\tauto = 0\n"
      "\tautoPackLimit = 0\n"
      "\tpruneExpire = 1.hour.ago\n",
      mirror.string());
}

std::optional<std::string> unusable_git_file(const fs::path& worktree, bool with_index) {
  const fs::path dotgit = worktree / ".git";
  const std::optional<std::string> head_kind = kind_at(dotgit / "HEAD");
  if (head_kind != std::optional<std::string>("a file")) {
    return fmt::format(".git/HEAD is {}", head_kind.value_or("missing"));
  }
  const std::optional<std::string> head = usable_head(dotgit);
  if (!head) return std::string(".git/HEAD is not a reference git can read");
  for (std::string_view name : {"commondir", "gitdir", "config.worktree"}) {
    if (auto kind = kind_at(dotgit / name)) return fmt::format(".git/{} is {}", name, *kind);
  }
  for (const std::string& name : plain_names(dotgit, head, with_index)) {
    const std::optional<std::string> kind = kind_at(dotgit / name);
    if (!plain_file_or_nothing(kind)) return fmt::format(".git/{} is {}", name, *kind);
  }
  return std::nullopt;
}

tl::expected<bool, std::string> restore_pool_config(const fs::path& worktree,
                                                    const fs::path& mirror) {
  const fs::path config = worktree / ".git" / "config";
  const std::string wanted = pool_config_text(mirror);
  core::fs::UntrustedReadOptions options;
  options.follow_last_link = false;
  options.max_bytes = 64 * 1024;
  auto text = core::fs::read_untrusted_file(config, options);
  if (text && *text == wanted) return false;
  const std::optional<std::string> kind = kind_at(config);
  // A rename does not replace a directory: it goes first, with everything in it.
  if (kind == std::optional<std::string>("a directory")) {
    if (auto removed = remove_git_entry(worktree / ".git", "config"); !removed) {
      return tl::unexpected(removed.error());
    }
  }
  core::fs::AtomicWriteOptions write;
  write.mode = 0644;
  write.honour_umask = true;
  write.durable = false;
  if (auto written = core::fs::write_file_atomic(config, wanted, write); !written) {
    return tl::unexpected(fmt::format(".git/config: {}", written.error().text()));
  }
  return true;
}

tl::expected<GitHeal, std::string> heal_pool_git(const fs::path& worktree, const fs::path& mirror) {
  const fs::path dotgit = worktree / ".git";
  GitHeal heal;
  auto drop = [&](const std::string& name, bool tell) -> tl::expected<void, std::string> {
    const std::optional<std::string> kind = kind_at(dotgit / name);
    if (!kind) return {};
    if (auto removed = remove_git_entry(dotgit, name); !removed) {
      return tl::unexpected(removed.error());
    }
    if (tell) heal.rebuilt.push_back(fmt::format(".git/{} ({})", name, *kind));
    return {};
  };

  // HEAD first: the names below depend on the branch it names.
  std::optional<std::string> head = usable_head(dotgit);
  if (!head) {
    const std::optional<std::string> kind = kind_at(dotgit / "HEAD");
    if (kind && *kind != "a file") {
      if (auto removed = remove_git_entry(dotgit, "HEAD"); !removed) {
        return tl::unexpected(removed.error());
      }
    }
    core::fs::AtomicWriteOptions write;
    write.mode = 0644;
    write.honour_umask = true;
    write.durable = false;
    if (auto written = core::fs::write_file_atomic(dotgit / "HEAD", kDefaultHead, write);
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
  if (!plain_file_or_nothing(kind_at(dotgit / "index"))) {
    if (auto r = drop("index", true); !r) return tl::unexpected(r.error());
  }
  std::error_code ec;
  std::vector<std::string> private_names;
  for (fs::directory_iterator it(dotgit, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_private_index_name(name)) private_names.push_back(name);
  }
  for (const std::string& name : private_names) {
    // A file of an earlier daemon's computation is routine; anything else stood in its way.
    const std::optional<std::string> kind = kind_at(dotgit / name);
    if (auto r = drop(name, kind != std::optional<std::string>("a file")); !r) {
      return tl::unexpected(r.error());
    }
  }
  for (std::string_view foreign : kForeignGitFiles) {
    const std::string name(foreign);
    const bool routine = name == "info/exclude" && kind_at(dotgit / name) ==
                                                       std::optional<std::string>("a file") &&
                         only_comments(dotgit / name);
    if (auto r = drop(name, !routine); !r) return tl::unexpected(r.error());
  }
  for (const std::string& name : plain_names(dotgit, head, false)) {
    if (name == "config") continue;
    const std::optional<std::string> kind = kind_at(dotgit / name);
    if (plain_file_or_nothing(kind)) continue;
    if (auto r = drop(name, true); !r) return tl::unexpected(r.error());
  }
  auto config = restore_pool_config(worktree, mirror);
  if (!config) return tl::unexpected(config.error());
  if (*config) heal.rebuilt.emplace_back(".git/config (not the pool's own)");
  return heal;
}

}  // namespace merovane::agent::workspace
