#pragma once
// Every change the worker makes to a mirror or a worktree goes through the `git` program, found
// once on the daemon's PATH when it starts (`GitLaunch`) and started through the one launch API.
// A held folder is pinned for the run where the system allows it: git resolves its work tree
// to a full name and changes into it by that name, and every folder on that name's way is
// within a job's reach. These calls block their thread: callers run them on the blocking pool.
//
// Runners:
//   git_command            LC_ALL=C, GIT_LFS_SKIP_SMUDGE=1, "-c core.quotepath=false";
//                          stdout without its final line ends, or "git {args}: {stderr}" / the start or deadline text
//   git_with_index         GIT_INDEX_FILE; stdout or nothing
//   git_with_index_output  GIT_INDEX_FILE; stdout, or the trimmed stderr
//   run_git                LC_ALL=C, "-c core.quotepath=false", the caller's pairs;
//                          stdout or a SnapshotError
// (stdout as `git_text` gives it, stderr as `git_error_text` does)
//
// Every one of them runs under the scope's deadline: a repository is the client's input, and a
// git that never ends (a hook, a filter, a path list it matches in quadratic time) would hold a
// thread of the blocking pool and the pool's lease for ever.
//
// No configuration but the repository's own file is read, and settings on every command line
// keep that file (within a job's reach) from deciding what git looks at or runs: hooks, the
// file-system monitor, exclude and attribute files, index shortcuts, transports.
//
// Every run also gets GIT_CEILING_DIRECTORIES (the work directory, from `GitScope`), so a
// worktree whose `.git` is gone never finds a repository above the work directory, and the
// inherited variables that would point git at another repository, index or object store
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...) are dropped. Standard input is the null device
// unless the caller gives bytes for it.

#include <chrono>
#include <filesystem>
#include <limits>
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

/// What the folder git starts in is to it (see `GitScope::at`).
enum class GitFolder {
  plain,     ///< a folder only: git looks for its repository from `dir` as it always does
  worktree,  ///< a worktree: its repository is `.git` in it, the work tree the folder itself
  bare,      ///< a bare repository: the folder itself
};

/// The daemon's own name of the folder it holds as `fd`, for its own reads there: the kernel
/// resolves it to that very folder, whatever names lead there by then. In the words of a git
/// run started in that folder it stands for the folder itself (git has no such descriptor).
std::string held_folder_name(int fd);

/// How git names the folder a scope holds as `beside_fd`.
inline constexpr std::string_view kBesideFolder = "/proc/self/fd/3";

/// The `dir` of a command that runs in the held folder of its scope.
inline const std::filesystem::path kHeldFolder{"."};

/// Where a git command may look for its repository, and how long it may take.
struct GitScope {
  /// GIT_CEILING_DIRECTORIES: git searches no directory at or above it. Empty: not set.
  std::filesystem::path ceiling;
  /// How long one command may take.
  std::chrono::milliseconds deadline = kGitDeadline;
  /// The end of the whole task the commands belong to; none: each command has `deadline` alone.
  /// A command started near it is killed at it, and one started after it at once.
  std::optional<std::chrono::steady_clock::time_point> task_end;
  /// How git is started: the words before git's own arguments, the last of them naming git.
  /// Empty: "git" on the daemon's PATH. The commands that write a worktree's files go through
  /// the job wrapper, which sets the mask the daemon was started with (see `worktree_scope`).
  std::vector<std::string> launcher;
  /// The folder git starts in, held open by the caller (borrowed; -1: the daemon's own working
  /// directory), and what it is to git. Git then acts on the folder the caller checked, whatever
  /// a name that led there names by then (a job can swap any folder of the work directory for
  /// a link); the paths it is given are relative to it (`kHeldFolder` for the folder itself).
  int dir_fd = -1;
  GitFolder folder = GitFolder::plain;
  /// A second folder git may reach, held by the caller (borrowed; -1: none): git and every git
  /// it starts reach it as `kBesideFolder`, the descriptor it is given, by no name at all.
  int beside_fd = -1;

  /// This scope with git started in the folder held as `fd`, taken for `folder`.
  GitScope at(int fd, GitFolder folder) const;

  /// The scope of a task of `deadline` that starts now: its commands together end by then.
  static GitScope task(std::filesystem::path ceiling, std::chrono::milliseconds deadline);
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

/// One start of the program.
struct GitInvocation {
  std::vector<std::string> args;  ///< everything after "git"
  EnvPairs env;                   ///< added to (or replacing in) the daemon's environment
  std::optional<std::string> input;  ///< bytes for standard input; none: the null device
  std::optional<std::chrono::milliseconds> deadline;  ///< none: wait for its end
  /// Killed at this point too, when it comes before `deadline` (the deadline text still names
  /// `deadline`).
  std::optional<std::chrono::steady_clock::time_point> task_end;
  std::filesystem::path ceiling;  ///< see GitScope
  std::vector<std::string> launcher;  ///< see GitScope
  int dir_fd = -1;                    ///< see GitScope
  int beside_fd = -1;                 ///< see GitScope
  /// Bytes of standard output kept; the rest is read and dropped.
  std::size_t out_cap = std::numeric_limits<std::size_t>::max();

  /// The scope's ceiling, deadline, task end, launcher and folder (a held repository's place is
  /// named to git in `env`, after what is there already).
  void bound_by(const GitScope& scope);
};

/// How every git run is started, set once at the daemon's start (`set_git_launch`).
struct GitLaunch {
  /// The program, by its absolute path, found when the daemon started: a file of that name a
  /// job leaves on the search path later changes nothing. Empty: "git" on the search path.
  std::string git;
  /// The wrapper words that give a held folder a place of its own for the run (the job
  /// wrapper with `--pin`): git goes back to its work tree by the full name it took at its
  /// start, and a job can swap any folder on that name's way for a link. Empty: git is started
  /// in the held folder itself (a system that allows no namespace of the daemon's own).
  std::vector<std::string> pinner;
};

/// Sets how git runs are started from now on (at the daemon's start, before any run).
void set_git_launch(GitLaunch launch);

/// How git runs are started.
GitLaunch git_launch();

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

/// The error of a run the daemon's stop ended, or that it refused to start while stopping.
inline constexpr std::string_view kGitStoppingText = "git was ended: the worker is stopping";

/// Ends every git run in flight (each with its whole group) and starts none from now on; waits
/// up to `bound` for the runs to be reaped. True when none is left. The daemon calls it on its
/// way out, so no git it started outlives it.
bool end_git_runs(std::chrono::milliseconds bound);

/// "git exceeded {}s and was killed" for a deadline (whole seconds, rounded up).
std::string deadline_text(std::chrono::milliseconds deadline);

/// Standard output as text: invalid UTF-8 replaced, the line ends at its end removed and nothing
/// else. Output is read by columns (`status --porcelain` starts a line with a space for an
/// unstaged change) and a file name may begin or end with a space: only the final line breaks
/// are git's own.
std::string git_text(std::string_view bytes);

/// Standard error as text: invalid UTF-8 replaced, white space trimmed at both ends (a message,
/// put after "git {args}: ").
std::string git_error_text(std::string_view bytes);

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

/// Copies a repository's index to a private index file for one computation, replacing whatever
/// lies at that name (a link planted there included) without following it; the source must be a
/// regular file. The error is the system's text.
tl::expected<void, std::string> copy_private_index(const std::filesystem::path& index,
                                                   const std::filesystem::path& private_index);

/// Removes a private index file and the lock git takes beside it, whatever stands under either
/// name (never following a link).
void drop_private_index(const std::filesystem::path& private_index);

/// `drop_private_index` of the entry `private_index` of the folder held as `git_dir`.
void drop_private_index_at(int git_dir, std::string_view private_index);

/// Sorts a git failure text into pool_unhealthy, sync_integrity or internal by the words after
/// its first ": "; the reason is the message unchanged.
WorkspaceRefusal classify_git_failure(std::string_view message);

/// How much of a refused object id its refusal repeats.
inline constexpr std::size_t kObjectIdEchoBytes = 256;

/// Refuses anything but 40 or 64 hexadecimal digits before it can reach git's command line (a
/// leading "-" would be read as an option): internal, "invalid object id '{}'" (at most
/// kObjectIdEchoBytes of the id, cut as core::text::clip_text cuts).
std::optional<WorkspaceRefusal> check_object_id(std::string_view oid);

}  // namespace merovane::agent::workspace
