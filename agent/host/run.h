#pragma once
// Short helper programs run to their end: version commands, `date`, `du`, the login shell's
// environment dump, requirement probes. Standard input and error go to the null device; the
// child starts with an empty signal mask and default dispositions whatever the daemon blocks or
// ignores, holds none of the daemon's descriptors, and leads a session (and a process group) of
// its own, without the daemon's controlling terminal.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::agent::host {

/// How to run a helper program.
struct RunOptions {
  /// Replaces PATH in the child's environment, and is where the program is looked up, when set
  /// (the rest of the environment is inherited).
  std::optional<std::string> path;
  /// Collect standard output (else it goes to the null device).
  bool capture_stdout = true;
  /// Kill the program and report a failure past this long; none waits for ever.
  std::optional<std::chrono::milliseconds> deadline;
  /// The child's working directory; none keeps the caller's.
  std::optional<std::string> workdir;
  /// Readable: the run is no longer wanted, and ends as at the deadline. -1: none.
  int stop_fd = -1;
};

/// What a finished run gave.
struct RunResult {
  bool exited = false;  ///< ended by exit() (not by a signal)
  int status = -1;      ///< exit status when `exited`
  std::string out;      ///< standard output, when collected
};

/// Why a run gave no result.
enum class RunFailure {
  not_run,    ///< it could not start, or its output or status could not be read
  timed_out,  ///< the deadline struck: the program was killed and reaped
};

/// Runs `argv` (program looked up on PATH), telling a program that did not answer in time from
/// one that never ran.
tl::expected<RunResult, RunFailure> run_program_or_why(const std::vector<std::string>& argv,
                                                       const RunOptions& options = {});

/// Runs `argv` (program looked up on PATH). Nothing when it cannot start, its output cannot be
/// read, or the deadline strikes (the program is then killed and reaped).
std::optional<RunResult> run_program(const std::vector<std::string>& argv,
                                     const RunOptions& options = {});

/// Runs `program` with `args` and gives its standard output decoded as UTF-8 (invalid bytes
/// replaced) and trimmed of white space, when the program started, exited normally with status
/// 0 and printed something. Everything else gives none. Blocks until the program ends.
std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args);

/// The first line a command prints with "--version" appended (carriage return before the line
/// feed removed, nothing trimmed); nothing on failure or empty output, or once `stop_fd` (-1:
/// none) turned readable, which ends the command.
std::optional<std::string> tool_version(std::vector<std::string> argv,
                                        std::optional<std::string> path = std::nullopt,
                                        int stop_fd = -1);

}  // namespace merovane::agent::host
