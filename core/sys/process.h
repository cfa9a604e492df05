#pragma once
// The one way this code base starts a child process: posix_spawn (the threaded daemon is never
// duplicated) plus a process descriptor for every child, so that
//   - every wait can leave the child unreaped (its pid, and so its process group id, cannot be
//     recycled while the leader is a zombie) until the caller has published what it learnt;
//   - a signal to the child's group is refused once the child is reaped, so no signal can reach
//     a group that a stranger has since formed under the same id.
// This file needs libc and the C++ library only: the lean job wrapper links it on its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::sys {

/// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind {
    inherit,   ///< the caller's own descriptor of the same number
    null,      ///< the null device
    pipe,      ///< a new pipe; the caller's end is taken from the `Child`
    given,     ///< a descriptor of the caller's (`fd`), duplicated onto the stream
    terminal,  ///< the pseudo-terminal named `path`, opened in the child (its controlling
               ///< terminal when the child starts a new session)
  };
  Kind kind = Kind::inherit;
  int fd = -1;       ///< `given` only; borrowed, the caller still owns it
  std::string path;  ///< `terminal` only

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::null, -1, {}}; }
  static Stdio pipe() { return {Kind::pipe, -1, {}}; }
  static Stdio given(int fd) { return {Kind::given, fd, {}}; }
  static Stdio terminal(std::string path) { return {Kind::terminal, -1, std::move(path)}; }
};

/// The process group the child starts in.
enum class ProcessGroup {
  inherit,      ///< the caller's group
  new_group,    ///< a group of its own, led by the child (group id = its pid)
  new_session,  ///< a new session (and so a new group) led by the child
};

/// The signal state the child starts with.
enum class SignalState {
  /// Empty mask and every disposition at its default: the daemon blocks signals for its signal
  /// thread and ignores SIGPIPE, and a child must inherit neither.
  reset,
  /// The caller's mask and ignored signals carry over (handlers become defaults, as exec does).
  inherit,
};

/// How to start a child. Every descriptor of the caller other than the child's three standard
/// streams and those it `pass`es is closed in the child, whatever its close-on-exec flag says.
struct LaunchOptions {
  /// Program and arguments. A first word without a slash is looked up on the search path of the
  /// child's environment (see `find_program`). Must not be empty.
  std::vector<std::string> argv;
  /// The child's whole environment as "NAME=value" words; none: the caller's own.
  std::optional<std::vector<std::string>> env;
  /// Working directory; empty: the caller's.
  std::string cwd;
  /// Working directory as a directory the caller holds open (borrowed), in place of `cwd`: the
  /// child starts in that very directory whatever its path names by then. -1: `cwd` decides.
  int cwd_fd = -1;
  /// Standard input; default: the null device (a helper must never read the daemon's input).
  Stdio in = Stdio::null();
  /// Standard output; default: inherited.
  Stdio out = Stdio::inherit();
  /// Standard error; default: inherited.
  Stdio err = Stdio::inherit();
  /// Descriptors of the caller the child gets as 3, 4, ... in this order; borrowed, the caller
  /// still owns them. None may be below 3, nor the number an earlier one gets (EBADF).
  /// Default: none.
  std::vector<int> pass;
  /// Default: the caller's group.
  ProcessGroup group = ProcessGroup::inherit;
  /// Default: reset.
  SignalState signals = SignalState::reset;
};

/// Which wait leaves the child unreaped.
enum class Reap {
  now,    ///< reap: the child is gone afterwards
  later,  ///< only observe the end (WNOWAIT); a later wait or `reap` collects it
};

/// A started child process. Move-only; it must be reaped (a wait with `Reap::now`) or detached
/// before it is dropped, or its destructor reports the leak on standard error. Its group may be
/// signalled from several threads while one thread waits.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// The group the child leads, 0 when it stays in the caller's group.
  pid_t pgid() const { return pgid_; }
  /// True until the child is reaped or detached.
  bool owned() const;
  /// The process descriptor, readable once the child has ended; borrowed (for poll or an event
  /// loop's wait; duplicate it to hand it to something that closes what it holds).
  /// The process descriptor; -1 once the child is reaped or detached.
  int pidfd() const { return pidfd_.get(); }

  /// The caller's ends of the streams started as `Stdio::pipe()`; empty otherwise or once taken.
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }

  /// Sends `signal` to the child alone. Refused (ESRCH) once it is reaped or detached.
  SysResult<void> signal(int signal);
  /// Sends `signal` to the group the child leads. Refused once the child is reaped or detached
  /// (ESRCH), or when it leads no group of its own (EINVAL).
  SysResult<void> signal_group(int signal);
  /// Sets the scheduling priority of every process of the child's group; refused as
  /// `signal_group` is.
  SysResult<void> set_group_priority(int nice);

  /// Blocks until the child has ended: its wait status word (as waitpid gives it).
  SysResult<int> wait(Reap reap = Reap::now);
  /// The wait status when the child has ended, none while it runs; never blocks.
  SysResult<std::optional<int>> try_wait(Reap reap = Reap::now);
  /// Waits at most `limit` for the child to end; none when it still runs then.
  SysResult<std::optional<int>> wait_for(std::chrono::milliseconds limit, Reap reap = Reap::now);

  /// Gives the child up: nothing will wait for it or signal it through this handle. For a child
  /// whose end this process does not care about; it stays a zombie until this process exits
  /// unless SIGCHLD is ignored.
  void detach();

  /// For `launch`.
  Child(pid_t pid, pid_t pgid, UniqueFd pidfd);

 private:
  enum class Polling { block, no_hang };
  SysResult<std::optional<int>> wait_impl(Polling polling, Reap reap);

  pid_t pid_ = 0;
  pid_t pgid_ = 0;
  UniqueFd pidfd_;
  UniqueFd in_, out_, err_;
  // Guards `reaped_` against a group signal racing the final reap: a signal is sent only while
  // the child is known unreaped, so its group id is still its own.
  mutable std::mutex mu_;
  bool reaped_ = false;
  bool detached_ = false;

  friend SysResult<Child> launch(const LaunchOptions& options);
};

/// Starts a child. On failure nothing runs and no descriptor of the attempt stays open; the
/// error's call is "posix_spawn" and its target the program (ENOENT: program or working
/// directory not found; EACCES: found but not executable).
SysResult<Child> launch(const LaunchOptions& options);

/// Sends `signal` to the group of every child of this process that leads a group of its own and
/// is neither reaped nor detached: how a process that stops ends what it started. A child
/// whose start is still under way may be missed; a sweep repeated after a pause catches it.
void signal_own_groups(int signal);

/// Blocks until `child` ends and reaps it, retrying on EINTR: its wait status word.
SysResult<int> wait_child(Child& child);

/// The search-path lookup of every start: a `name` with a slash is taken as it is; otherwise
/// each directory of `search_path` (colon-separated, an empty entry meaning the working
/// directory) in turn, the first executable regular file winning. Relative candidates are taken
/// relative to `cwd` when it is given. ENOENT when none exists, EACCES when one exists but none
/// may be executed.
SysResult<std::string> find_program(std::string_view name, std::string_view search_path,
                                    std::string_view cwd = {});

/// The search path of an environment: its PATH entry, or the caller's PATH when `env` is none;
/// "/usr/local/bin:/usr/bin:/bin" when there is no PATH at all.
std::string search_path_of(const std::optional<std::vector<std::string>>& env);

/// A new pseudo-terminal pair: the controller side, kept by the caller, and the name of the
/// secondary side, for `Stdio::terminal`.
struct Pty {
  UniqueFd controller;
  std::string secondary;
};

/// Opens a pseudo-terminal of `cols` x `rows` characters.
SysResult<Pty> open_pty(std::uint16_t cols, std::uint16_t rows);

/// The wait status word of a waitid answer (CLD_EXITED, CLD_KILLED, CLD_DUMPED).
int wait_status_of(int child_code, int child_status);

}  // namespace merovane::core::sys
