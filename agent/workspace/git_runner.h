#pragma once
// Every change the worker makes to a mirror or a worktree goes through the `git` program, found
// on the daemon's PATH and started through the one launch API. The repository is always named
// with "-C", never by changing directory. These calls block their thread: callers run them on
// the blocking pool.
//
// Runners:
//   git_command            LC_ALL=C, GIT_LFS_SKIP_SMUDGE=1, "-c core.quotepath=false", deadline;
//                          trimmed stdout, or "git {args}: {stderr}" / the start or deadline text
//   git_with_index         GIT_INDEX_FILE, deadline; trimmed stdout or nothing
//   git_with_index_output  GIT_INDEX_FILE, no deadline; trimmed stdout, or the trimmed stderr
//   run_git                LC_ALL=C, "-c core.quotepath=false", the caller's pairs, no deadline;
//                          trimmed stdout or a SnapshotError
//
// Every run also gets GIT_CEILING_DIRECTORIES (the work directory, from `GitScope`), so a
// worktree whose `.git` is gone never finds a repository above the work directory, and the
// inherited variables that would point git at another repository, index or object store
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...) are dropped. Standard input is the null device
// unless the caller gives bytes for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/refusal.h"
#include "agent/workspace/snapshot_error.h"

namespace merovane::agent::workspace {

/// The deadline of the deadline runners when nobody sets one.
inline constexpr std::chrono::milliseconds kGitDeadline = std::chrono::seconds(600);

/// Where a git command may look for its repository, and how long the deadline runners wait.
struct GitScope {
  /// GIT_CEILING_DIRECTORIES: git searches no directory at or above it. Empty: not set.
  std::filesystem::path ceiling;
  /// For git_command and git_with_index.
  std::chrono::milliseconds deadline = kGitDeadline;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// One start of the program.
struct GitInvocation {
  std::vector<std::string> args;  ///< everything after "git"
  EnvPairs env;                   ///< added to (or replacing in) the daemon's environment
  std::optional<std::string> input;  ///< bytes for standard input; none: the null device
  std::optional<std::chrono::milliseconds> deadline;  ///< none: wait for its end
  std::filesystem::path ceiling;  ///< see GitScope
};

/// How a started git ended.
struct GitOutput {
  int wait_status = 0;  ///< as waitpid gives it
  std::string out;      ///< standard output bytes
  std::string err;      ///< standard error bytes
  bool success() const;  ///< exited with code 0
};

/// Why a run gave no output: the program could not start, or the deadline killed it (it is then
/// reaped, and so is every process of its group).
struct GitRunError {
  bool timed_out = false;
  std::string text;  ///< the system's error text, or "git exceeded {}s and was killed"
};

/// Starts git in a process group of its own, feeds `input`, collects both outputs and waits for
/// its end or the deadline.
tl::expected<GitOutput, GitRunError> run_git_process(const GitInvocation& invocation);

/// "git exceeded {}s and was killed" for a deadline (whole seconds, rounded up).
std::string deadline_text(std::chrono::milliseconds deadline);

/// Program output as text: invalid UTF-8 replaced, white space trimmed at both ends.
std::string git_text(std::string_view bytes);

tl::expected<std::string, std::string> git_command(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& args,
                                                   const GitScope& scope = {});

std::optional<std::string> git_with_index(const std::filesystem::path& dir,
                                          const std::filesystem::path& index,
                                          const std::vector<std::string>& args,
                                          const GitScope& scope = {});

tl::expected<std::string, std::string> git_with_index_output(
    const std::filesystem::path& dir, const std::filesystem::path& index,
    const std::vector<std::string>& args, const GitScope& scope = {});

tl::expected<std::string, SnapshotError> run_git(const std::filesystem::path& dir,
                                                 const EnvPairs& env,
                                                 const std::vector<std::string>& args,
                                                 const GitScope& scope = {});

/// Sorts a git failure text into pool_unhealthy, sync_integrity or internal by the words after
/// its first ": "; the reason is the message unchanged.
WorkspaceRefusal classify_git_failure(std::string_view message);

/// Refuses anything but 40 or 64 hexadecimal digits before it can reach git's command line (a
/// leading "-" would be read as an option): internal, "invalid object id '{}'".
std::optional<WorkspaceRefusal> check_object_id(std::string_view oid);

}  // namespace merovane::agent::workspace
