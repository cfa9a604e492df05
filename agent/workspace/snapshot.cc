#include "agent/workspace/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "agent/workspace/env_file.h"
#include "core/fs/untrusted_read.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

namespace {

bool snap_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view snap_last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// NUL-separated fields of git's "-z" output, empty ones dropped.
std::vector<std::string_view> snap_nul_fields(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nul = text.find('\0');
    std::string_view field = text.substr(0, nul);
    if (!field.empty()) out.push_back(field);
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

/// A tracked environment file holds a secret when it cannot be read or any line, trimmed, is an
/// assignment ("KEY=..."); comments and blank lines are harmless. The file is the repository's
/// input: a link (to /dev/zero, to a FIFO, to a file outside the worktree), anything but a
/// regular file and a file too large to be a plain environment file are not read at all, and
/// count as holding one.
bool snap_holds_secret(const std::filesystem::path& file) {
  core::fs::UntrustedReadOptions options;
  options.max_bytes = kEnvFileMaxBytes;
  options.follow_last_link = false;
  auto text = core::fs::read_untrusted_file(file, options);
  if (!text || !core::text::is_valid_utf8(*text)) return true;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() == '#' || line.front() == '=') continue;
    if (line.find('=') != std::string_view::npos) return true;
  }
  return false;
}

enum class SnapStartFailure { io, git };

/// Runs `inv` under `scope`; its raw standard output, or the error of `command`. A deadline or a
/// failed exit is the command's git error; a failure to start is `start`'s kind.
tl::expected<std::string, SnapshotError> snap_run(GitInvocation inv, const GitScope& scope,
                                                  const std::string& command,
                                                  SnapStartFailure start = SnapStartFailure::io) {
  inv.bound_by(scope);
  auto run = run_git_process(inv);
  if (!run) {
    if (run.error().timed_out || start == SnapStartFailure::git) {
      return tl::unexpected(SnapshotError::git(command, run.error().text));
    }
    return tl::unexpected(SnapshotError::io(run.error().text));
  }
  if (!run->success()) return tl::unexpected(SnapshotError::git(command, git_error_text(run->err)));
  return std::move(run->out);
}

bool snap_has_glob_char(std::string_view p) { return p.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

bool is_env_file_name(std::string_view name) {
  if (name != ".env" && !name.starts_with(".env.")) return false;
  for (std::string_view tail : {".example", ".sample", ".template", ".dist"}) {
    if (snap_ends_with(name, tail)) return false;
  }
  return true;
}

bool is_env_file(std::string_view path) { return is_env_file_name(snap_last_component(path)); }

bool is_excluded(std::string_view path, const std::vector<std::string>& patterns) {
  if (is_env_file(path)) return true;
  for (std::string_view pattern : patterns) {
    bool anchored = pattern.starts_with('/');
    if (anchored) pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.back() == '/') {
      std::string_view d = pattern.substr(0, pattern.size() - 1);
      if (path == d || (path.starts_with(d) && path.size() > d.size() && path[d.size()] == '/')) {
        return true;
      }
      if (anchored) continue;
      std::string inner = fmt::format("/{}/", d);
      std::string tail = fmt::format("/{}", d);
      if (path.find(inner) != std::string_view::npos || snap_ends_with(path, tail)) return true;
    } else {
      if (path == pattern) return true;
      if (anchored) continue;
      if (snap_ends_with(path, fmt::format("/{}", pattern))) return true;
    }
  }
  return false;
}

tl::expected<std::string, SnapshotError> untracked_paths(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& patterns,
                                                         const GitScope& scope) {
  std::vector<std::string> args{"ls-files", "--others", "--exclude-standard", "-z"};
  for (const auto& p : patterns) {
    if (!snap_has_glob_char(p)) args.push_back(fmt::format("--exclude={}", p));
  }
  GitInvocation inv;
  inv.args = {"-C", dir.string(), "-c", "core.quotepath=false"};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  inv.env = {{"LC_ALL", "C"}};
  // Raw: a file name may begin or end with white space.
  return snap_run(std::move(inv), scope, "ls-files --others --exclude-standard -z");
}

EnvPairs snapshot_identity(const std::filesystem::path& index) {
  std::string email(kSnapshotEmail);
  return {{"GIT_INDEX_FILE", index.string()},
          {"GIT_AUTHOR_NAME", "merovane"},
          {"GIT_AUTHOR_EMAIL", email},
          {"GIT_COMMITTER_NAME", "merovane"},
          {"GIT_COMMITTER_EMAIL", email},
          {"GIT_AUTHOR_DATE", "@0 +0000"},
          {"GIT_COMMITTER_DATE", "@0 +0000"}};
}

tl::expected<Snapshot, SnapshotError> commit_snapshot(const std::string& head,
                                                      const std::filesystem::path& dir,
                                                      const EnvPairs& identity,
                                                      const std::vector<std::string>& untracked,
                                                      const std::optional<std::string>& extra_parent,
                                                      const GitScope& scope) {
  std::vector<std::string> add_update{"add", "-u"};
  if (auto r = run_git(dir, identity, add_update, scope); !r) return tl::unexpected(r.error());
  if (!untracked.empty()) {
    std::string input;
    for (const auto& p : untracked) {
      input += p;
      input.push_back('\0');
    }
    // Straight into the index as file names: git matches no pathspec against the tree, which
    // for a list of n paths costs n times the tree and never ends on a large one, and a name
    // like ":(glob)**" stays a name.
    GitInvocation inv;
    inv.args = {"-C", dir.string(), "-c", "core.quotepath=false", "update-index", "--add", "-z",
                "--stdin"};
    inv.env = {{"LC_ALL", "C"}};
    inv.env.insert(inv.env.end(), identity.begin(), identity.end());
    inv.input = std::move(input);
    auto staged = snap_run(std::move(inv), scope, "update-index --add -z --stdin",
                           SnapStartFailure::git);
    if (!staged) return tl::unexpected(staged.error());
  }
  std::vector<std::string> write_tree{"write-tree"};
  auto tree = run_git(dir, identity, write_tree, scope);
  if (!tree) return tl::unexpected(tree.error());

  // A user's commit.gpgSign would make the snapshot differ on every call (and may wait for a
  // passphrase): the commit must be the same bytes every time.
  std::vector<std::string> commit_args{"commit-tree", "--no-gpg-sign", *tree, "-p", head};
  if (extra_parent && !extra_parent->empty() && *extra_parent != head &&
      !check_object_id(*extra_parent)) {
    std::vector<std::string> exists{"cat-file", "-e", fmt::format("{}^{{commit}}", *extra_parent)};
    if (run_git(dir, {}, exists, scope)) {
      commit_args.emplace_back("-p");
      commit_args.push_back(*extra_parent);
    }
  }
  commit_args.emplace_back("-m");
  commit_args.emplace_back(kSnapshotMessage);
  auto commit = run_git(dir, identity, commit_args, scope);
  if (!commit) return tl::unexpected(commit.error());
  return Snapshot{head, *tree, *commit, untracked.size()};
}

tl::expected<Snapshot, SnapshotError> capture_snapshot(
    const std::filesystem::path& dir, const std::vector<std::string>& caller_patterns,
    const std::vector<std::string>& allowed_env_files, std::uint64_t file_limit,
    const std::optional<std::string>& extra_parent, const GitScope& scope) {
  std::vector<std::string> args{"rev-parse", "HEAD"};
  auto head = run_git(dir, {}, args, scope);
  if (!head) return tl::unexpected(head.error());

  args = {"rev-parse", "--is-shallow-repository"};
  auto shallow = run_git(dir, {}, args, scope);
  if (!shallow) return tl::unexpected(shallow.error());
  if (*shallow == "true") {
    SnapshotError e;
    e.kind = SnapshotError::Kind::shallow_clone;
    e.detail = "shallow";
    return tl::unexpected(e);
  }
  args = {"config", "--get-regexp", "^remote\\..*\\.promisor$"};
  if (auto promisor = run_git(dir, {}, args, scope);
      promisor && promisor->find("true") != std::string::npos) {
    SnapshotError e;
    e.kind = SnapshotError::Kind::shallow_clone;
    e.detail = "partial";
    return tl::unexpected(e);
  }

  std::vector<std::string> patterns(std::begin(kBuiltinExcludes), std::end(kBuiltinExcludes));
  patterns.insert(patterns.end(), caller_patterns.begin(), caller_patterns.end());

  // Tracked entries: gitlinks and environment files holding secrets.
  GitInvocation stage;
  stage.args = {"-C", dir.string(), "-c", "core.quotepath=false", "ls-files", "--stage", "-z"};
  stage.env = {{"LC_ALL", "C"}};
  auto staged = snap_run(std::move(stage), scope, "ls-files --stage -z");
  if (!staged) return tl::unexpected(staged.error());
  for (std::string_view line : snap_nul_fields(*staged)) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view meta = line.substr(0, tab);
    std::string_view path = line.substr(tab + 1);
    if (meta.starts_with("160000 ")) {
      SnapshotError e;
      e.kind = SnapshotError::Kind::unsupported_shape;
      e.detail = "submodule/embedded-repo";
      e.path = std::string(path);
      return tl::unexpected(e);
    }
    if (is_env_file(path) &&
        std::find(allowed_env_files.begin(), allowed_env_files.end(), path) ==
            allowed_env_files.end() &&
        snap_holds_secret(dir / std::string(path))) {
      SnapshotError e;
      e.kind = SnapshotError::Kind::tracked_secret;
      e.path = std::string(path);
      return tl::unexpected(e);
    }
  }

  // Untracked files: exclusions, nested repositories, the per-file limit and the census.
  auto listing = untracked_paths(dir, patterns, scope);
  if (!listing) return tl::unexpected(listing.error());
  std::vector<std::string> untracked;
  std::map<std::string, std::uint64_t> tally;
  std::uint64_t total = 0;
  for (std::string_view path : snap_nul_fields(*listing)) {
    if (is_excluded(path, patterns)) continue;
    if (path.back() == '/') {
      SnapshotError e;
      e.kind = SnapshotError::Kind::unsupported_shape;
      e.detail = "embedded-repo/linked-worktree";
      e.path = std::string(path.substr(0, path.size() - 1));
      return tl::unexpected(e);
    }
    std::uint64_t size = 0;
    struct stat st {};
    if (::lstat((dir / std::string(path)).c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    if (size > file_limit) {
      SnapshotError e;
      e.kind = SnapshotError::Kind::payload_guard;
      e.size = size;
      e.limit = file_limit;
      e.path = std::string(path);
      return tl::unexpected(e);
    }
    total += size;
    tally[std::string(path.substr(0, path.find('/')))] += size;
    untracked.emplace_back(path);
  }
  if (total > kPayloadBudget) {
    SnapshotError e;
    e.kind = SnapshotError::Kind::payload_census;
    e.size = total;
    e.biggest.assign(tally.begin(), tally.end());
    std::stable_sort(e.biggest.begin(), e.biggest.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (e.biggest.size() > 5) e.biggest.resize(5);
    return tl::unexpected(e);
  }

  args = {"rev-parse", "--git-path", "index"};
  auto index_text = run_git(dir, {}, args, scope);
  if (!index_text) return tl::unexpected(index_text.error());
  std::filesystem::path index = *index_text;
  if (index.is_relative()) index = dir / index;
  std::filesystem::path parent = index.parent_path();
  std::filesystem::path private_index =
      (parent.empty() ? dir : parent) / fmt::format("merovane-index-{}", ::getpid());
  // A lock a git killed mid-capture left under this name (a later daemon may have the same
  // pid) would fail every capture: whatever lies there is ours to replace.
  drop_private_index(private_index);
  if (auto copied = copy_private_index(index, private_index); !copied) {
    drop_private_index(private_index);
    return tl::unexpected(SnapshotError::io(copied.error()));
  }

  auto identity = snapshot_identity(private_index);
  auto result = commit_snapshot(*head, dir, identity, untracked, extra_parent, scope);
  drop_private_index(private_index);
  return result;
}

}  // namespace merovane::agent::workspace
