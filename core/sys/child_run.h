#pragma once
// A helper program run to its end on the calling thread: its input fed, its outputs collected
// (each up to a cap), a deadline that kills the child's whole group. Built on `launch`; callers
// that must not block (an event loop) run it on a thread of their own or borrow its pieces:
// `CapturedOutput` and `kill_group`.
// Like process.h, this needs libc and the C++ library only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "core/sys/error.h"
#include "core/sys/process.h"

namespace merovane::core::sys {

/// One collected output of a child: its first `cap` bytes kept, the rest read and counted, so a
/// child that writes without end is never held up by a full pipe.
struct CapturedOutput {
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  std::string kept;
  std::uint64_t dropped = 0;

  /// Reads what the non-blocking `fd` holds now. False at its end, or on an error (which ends
  /// the stream alike).
  bool drain(int fd);
};

/// Kills the group `child` leads and the child itself (in case it left its group); either may
/// already be gone. The child stays unreaped.
void kill_group(Child& child);

/// When a run is over.
enum class RunEnd {
  /// When the child has ended; what its pipes hold then is read, and a descendant that kept
  /// them open is not waited for.
  at_exit,
  /// When the child has ended and every collected output has reached its end.
  at_output_end,
};

/// How to run a child to its end.
struct ChildRunOptions {
  /// How to start it. Outputs set to `Stdio::pipe()` are collected; `in` is replaced when
  /// `input` is given.
  LaunchOptions launch;
  /// Bytes for standard input, fed through a socket so a child that stops reading gives EPIPE
  /// and never SIGPIPE; the stream closes once they are written. None: `launch.in` as given.
  std::optional<std::string> input;
  /// Past this the child and its group are killed and reaped; none waits for ever.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  /// A descriptor that turns readable when the run is no longer wanted (core/sync/stop_signal):
  /// the child and its group are then killed and reaped as at the deadline. -1: none.
  int stop_fd = -1;
  /// Bytes kept of standard output and of standard error; default: all.
  std::size_t out_cap = std::numeric_limits<std::size_t>::max();
  std::size_t err_cap = std::numeric_limits<std::size_t>::max();
  /// A third collected output, given to the child as descriptor 3 (before `launch.pass`, which
  /// then start at 4): a channel for what the child is asked to say, apart from whatever it
  /// prints. Default: none.
  bool collect_side = false;
  /// Bytes kept of it; default: all.
  std::size_t side_cap = std::numeric_limits<std::size_t>::max();
  /// Default: at the child's end.
  RunEnd end = RunEnd::at_exit;
  /// Once the child has ended, what it left running in the group it leads is killed before the
  /// child is reaped (its group id is still its own then): a helper that outlives a shell whose
  /// output is all in must not hold on to it, nor run on unseen. Default: left alone.
  bool end_group_at_exit = false;
  /// Called with the child's group once it runs, before the run waits on it; none: not told.
  std::function<void(pid_t group)> on_started;
  /// Called with that group once the child is reaped, whatever ended the run.
  std::function<void(pid_t group)> on_reaped;
};

/// How a run ended.
struct ChildOutcome {
  /// The wait status word (as waitpid gives it); none when the deadline struck.
  std::optional<int> wait_status;
  /// The deadline struck: the child and its group were killed and the child reaped; the outputs
  /// hold what the pipes had by then.
  bool timed_out = false;
  /// The stop descriptor turned readable: ended as at the deadline.
  bool stopped = false;
  CapturedOutput out;
  CapturedOutput err;
  /// Descriptor 3's output, with `collect_side`.
  CapturedOutput side;
};

/// Starts the child and runs it to its end or its deadline, blocking the calling thread. Fails
/// when the child cannot start (the error of `launch`), or when a wait fails (the child is then
/// killed and reaped).
SysResult<ChildOutcome> run_to_end(ChildRunOptions options);

}  // namespace merovane::core::sys
