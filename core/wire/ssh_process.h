#pragma once

// Short runs of the OpenSSH client as a child process: the master start, "-G" and "-O exit".
// Each run has a time limit, after which the child is killed and reaped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/sys/error.h"

namespace merovane::core::wire {

/// Which one output of the child is collected; the others go to the null device, and standard
/// input is always the null device.
enum class ChildCapture { None, Stdout, Stderr };

/// The most of a child's output that is kept. The children run here speak for a worker (ssh's
/// error output, a remote script's answer), and a hostile one can write without end: past this
/// the output is still read, so the child is not held up, but dropped.
inline constexpr std::size_t kChildOutputCap = 64 * 1024;

/// A finished (or abandoned) child run.
struct ChildRun {
  /// The exit code when the child exited normally; none when a signal ended it or it was killed.
  std::optional<int> exit_code;
  /// The signal that ended the child, if one did.
  std::optional<int> signal;
  /// The limit passed first: the child was killed and reaped.
  bool timed_out = false;
  /// The collected output (standard output or standard error, as asked): its first
  /// `kChildOutputCap` bytes.
  std::string output;
  /// Bytes read past the cap and dropped.
  std::uint64_t output_dropped = 0;
};

/// Runs `argv` (argv[0] found on the search path) in its own process group and waits for it
/// without blocking the thread, at most `limit`. Output written after the child exited by a
/// descendant that kept the pipe (a backgrounded ssh master) is not waited for. Fails only when
/// the child cannot be started.
asio::awaitable<sys::SysResult<ChildRun>> run_child(std::vector<std::string> argv,
                                                     ChildCapture capture,
                                                     std::chrono::milliseconds limit);

/// `run_child` on the calling thread, which it blocks.
sys::SysResult<ChildRun> run_child_blocking(const std::vector<std::string>& argv,
                                            ChildCapture capture,
                                            std::chrono::milliseconds limit);

}  // namespace merovane::core::wire
