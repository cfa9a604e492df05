#pragma once
// Real git in temporary directories for the workspace tests: a worker's work directory with its
// manager, and a developer's repository (a second clone) that pushes its working state to the
// pool's mirror as the client does and fetches captures back. A `git` wrapper first on PATH can
// log every command the worker runs.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/workspace/apply.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/repo_upkeep.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::workspace::testing {

namespace fs = std::filesystem;
using merovane::testing::TempDir;

/// Runs `command` under /bin/sh; its standard output, trimmed of the final newlines. Throws when
/// it fails, so a broken fixture never passes for a tested behaviour.
inline std::string sh(const std::string& command) {
  const std::string err_file = "/tmp/mv-ws-stderr-" + std::to_string(::getpid());
  std::string full = command + " 2>" + err_file;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = ::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" +
                             merovane::testing::slurp(err_file));
  }
  ::unlink(err_file.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

/// True when `command` succeeds.
inline bool sh_ok(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// A path quoted for the shell.
inline std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

/// git in `dir` with a fixed identity.
inline std::string git_in(const fs::path& dir, const std::string& args) {
  return sh("git -C " + q(dir) +
            " -c user.name=dev -c user.email=dev@example.invalid -c init.defaultBranch=main " +
            args);
}

/// What a client sends after pushing its working state.
struct PushedState {
  std::string head;    ///< the developer's HEAD
  std::string tree;    ///< the tree of its working files
  std::string commit;  ///< a commit of that tree on HEAD, pushed as incoming/<commit>
};

/// PATH with a directory put first for the length of a test.
class ScopedPathFirst {
 public:
  explicit ScopedPathFirst(const fs::path& dir) {
    const char* old = ::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  ~ScopedPathFirst() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

/// A `git` first on PATH that appends each command line to a log, then runs the real git.
class GitLog {
 public:
  explicit GitLog(const fs::path& root) : bin_(root / "bin"), log_(root / "git.log") {
    std::string real = sh("command -v git");
    merovane::testing::write_script(bin_ / "git",
                                    "echo \"$* ${GIT_INDEX_FILE:+" + std::string(kPrivateIndexMark) +
                                        "}\" >> " + q(log_) + "\nexec " + real + " \"$@\"\n");
    path_.emplace(bin_);
  }
  /// The logged command lines, one per run; emptied.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    std::istringstream in(merovane::testing::slurp(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::error_code ec;
    fs::remove(log_, ec);
    return lines;
  }
  /// Whether a logged line contains `word` as one of its arguments.
  static bool ran(const std::vector<std::string>& lines, const std::string& word) {
    for (const auto& l : lines) {
      std::istringstream in(l);
      for (std::string w; in >> w;) {
        if (w == word) return true;
      }
    }
    return false;
  }
  /// `ran` among the runs on the repository's own index (not on a private one given by
  /// GIT_INDEX_FILE).
  static bool ran_on_own_index(const std::vector<std::string>& lines, const std::string& word) {
    std::vector<std::string> own;
    for (const auto& l : lines) {
      if (!l.ends_with(kPrivateIndexMark)) own.push_back(l);
    }
    return ran(own, word);
  }
  /// The last word of a logged run on a private index.
  static constexpr std::string_view kPrivateIndexMark = "[private-index]";

 private:
  fs::path bin_;
  fs::path log_;
  std::optional<ScopedPathFirst> path_;
};

/// A pool name the test knows to be valid; a typo in a test's name fails loudly.
inline PoolName named_pool(std::string_view name) { return PoolName::parse(name).value(); }

/// The apply request that brings `pool` to the pushed state `s`, without an env render.
inline ApplyRequest apply_request(const std::string& pool, const PushedState& s) {
  ApplyRequest r(named_pool(pool));
  r.head_oid = s.head;
  r.tree_oid = s.tree;
  r.commit_oid = s.commit;
  return r;
}

/// A worker's work and env directories with a manager, and a developer's clone of a pool.
class GitWorld {
 public:
  explicit GitWorld(std::size_t slots = 1, WorkspaceSettings settings = {})
      : work_(dir_ / "state" / "work"), env_(dir_ / "env"), dev_(dir_ / "dev"),
        manager_(WorkspaceManager::create(work_, env_, slots, settings)) {
    fs::create_directories(env_);
  }

  const fs::path& root() const { return dir_.path(); }
  const fs::path& work() const { return work_; }
  const fs::path& env() const { return env_; }
  const fs::path& dev() const { return dev_; }
  WorkspaceManager& manager() { return *manager_; }
  std::shared_ptr<WorkspaceManager> shared() { return manager_; }

  /// A developer repository with one commit of `files` (path, content).
  void make_dev(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(dev_);
    git_in(dev_, "init -q");
    for (const auto& [p, text] : files) merovane::testing::write_text(dev_ / p, text);
    git_in(dev_, "add -A");
    git_in(dev_, "commit -q -m first");
  }

  /// Pushes the developer's HEAD and a commit of its working files (with a private index, as a
  /// client does) to the pool's mirror.
  PushedState push_state(const std::string& pool) {
    // The client's workspace_init comes first.
    if (!ensure_repo(*manager_, named_pool(pool))) throw std::runtime_error("ensure_repo failed");
    PushedState s;
    s.head = git_in(dev_, "rev-parse HEAD");
    fs::path index = dir_ / "client-index";
    std::error_code ec;
    fs::copy_file(dev_ / ".git" / "index", index, fs::copy_options::overwrite_existing, ec);
    // The copy keeps the index's own time: git takes an entry whose file has the entry's size
    // and time as unchanged unless the index is no newer than that time, so a copy stamped now
    // would hide an edit of the same size made within the second of the last commit.
    fs::last_write_time(index, fs::last_write_time(dev_ / ".git" / "index", ec), ec);
    std::string env = "GIT_INDEX_FILE=" + q(index) + " ";
    sh(env + "git -C " + q(dev_) + " add -A");
    s.tree = sh(env + "git -C " + q(dev_) + " write-tree");
    s.commit = git_in(dev_, "commit-tree " + s.tree + " -p " + s.head + " -m client-sync");
    git_in(dev_, "push -q -f " + q(manager_->mirror_path(pool)) + " " + s.commit +
                     ":refs/merovane/incoming/" + s.commit);
    return s;
  }

 private:
  TempDir dir_;
  fs::path work_, env_, dev_;
  std::shared_ptr<WorkspaceManager> manager_;
};

}  // namespace merovane::agent::workspace::testing
