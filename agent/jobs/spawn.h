#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/process.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::jobs {

/// What a job's process is started from.
struct SpawnSpec {
  std::filesystem::path exe;   ///< the daemon's own program, which carries the exec-shim verb
  std::vector<std::string> argv;  ///< the job's command, program first
  std::filesystem::path cwd;
  std::vector<std::pair<std::string, std::string>> env;  ///< applied in order over the daemon's
  std::string cookie;                                    ///< becomes MEROVANE_JOB_COOKIE
  std::optional<std::string> prepare_path;               ///< the job's prepare.json, if any
  /// The file mode creation mask the job starts with, set by its wrapper; none: the daemon's.
  std::optional<mode_t> umask;
  /// Born frozen: the job starts through its wrapper (`--frozen`), which stops before anything
  /// of the job runs; the spawn returns once it has stopped.
  bool frozen = false;
  /// Runs nothing of the job until `let_go`: the job starts through its wrapper
  /// (`--await-go`), which waits for a byte on a socket whose other end the spawn answers as `go`.
  bool await_go = false;
};

/// A started job process. It leads its own process group; whoever ends up holding `child` last
/// must have reaped it (the job's waiter does).
struct SpawnedProcess {
  /// The job's process: its waits and its group's signals go through it. Shared by the waiter,
  /// which reaps it, and the job's entry, which signals its group until then.
  std::shared_ptr<core::sys::Child> child;
  pid_t pid = 0;
  pid_t pgid = 0;            ///< equal to pid
  std::string leader_start;  ///< process_start_identity(pid), or empty when unknown
  core::sys::UniqueFd out;   ///< pipe mode: read end of standard output
  core::sys::UniqueFd err;   ///< pipe mode: read end of standard error
  /// Pty mode: the controller side, shared by the output pump and window-size changes.
  std::shared_ptr<core::sys::UniqueFd> pty;
  /// With `await_go`: the end the go byte is written to. Closed without it, the wrapper ends
  /// (75) having run nothing.
  core::sys::UniqueFd go;
};

/// Lets a job spawned with `await_go` run: sends its go byte and closes the socket. An error
/// when the wrapper is gone already (its end is the job's end).
core::sys::SysResult<void> let_go(core::sys::UniqueFd& go);

/// The job's command line in pipe mode:
/// `exe exec-shim [--umask U] [--prepare P] [--frozen] [--await-go] -- argv...`.
std::vector<std::string> pipe_command(const SpawnSpec& spec);

/// What a pipe-mode job's output pipes hold: a job that prints fast keeps running while its pump
/// stores the previous bursts, instead of stalling every 64 KiB (the default) until the pump's
/// task gets a thread again. Past the system's limits a pipe keeps its default size.
inline constexpr int kJobPipeBytes = 1 << 20;

/// The file name of the lean wrapper program, installed next to the daemon's own program.
inline constexpr std::string_view kLeanShimName = "merovane-shim";

/// The command line a pipe-mode job actually starts with: without preparers, and with the lean
/// wrapper `lean_shim` present, `lean_shim exec-shim [--umask U] -- argv...`, which starts in a
/// fraction of the daemon's time and behaves as its `exec-shim` verb; otherwise `pipe_command`.
std::vector<std::string> shim_command(const SpawnSpec& spec, const std::filesystem::path& lean_shim);

/// The command line a terminal job starts with: with preparers `pipe_command`; without a umask
/// to set, not frozen and not awaiting its go, the job's own argv; otherwise the wrapper
/// (`lean_shim` when given, else the daemon's verb) with `[--umask U] --replace [--frozen]
/// [--await-go]`, which sets the mask (and holds) and becomes the job, so the job still leads
/// its session under its own pid.
std::vector<std::string> pty_command(const SpawnSpec& spec, const std::filesystem::path& lean_shim);

/// The lean wrapper next to `exe`, when it is there and executable; empty otherwise.
std::filesystem::path lean_shim_beside(const std::filesystem::path& exe);

/// The job's environment: the daemon's own, then the cookie, then `spec.env` in order, a later
/// setting of a name replacing an earlier one.
std::vector<std::string> job_environment(const SpawnSpec& spec);

/// Why the job's program would not start (not found on the job's search path, not executable),
/// in the words the wrapper uses when it meets that itself (`unrunnable_text`); none when it
/// would, or fails for another reason. Only for a job without preparers: a preparer may make the
/// program.
std::optional<std::string> unrunnable_program(const SpawnSpec& spec);

/// Starts the job under exec-shim with standard input from the null device and standard output
/// and error on new pipes, as the leader of a new process group. On failure nothing runs and no
/// descriptor stays open. With `spec.frozen` it returns once the wrapper has stopped (or ended).
core::sys::SysResult<SpawnedProcess> spawn_pipe_job(const SpawnSpec& spec);

/// Starts the job on a new pseudo-terminal of `cols` x `rows`, as the leader of a new session
/// whose controlling terminal it is, through `pty_command`. A program that cannot be found or run
/// is refused here, whether a wrapper comes first or not. With `spec.frozen` it returns once the
/// wrapper has stopped (or ended).
core::sys::SysResult<SpawnedProcess> spawn_pty_job(const SpawnSpec& spec, std::uint16_t cols,
                                                   std::uint16_t rows);

/// "<start time in ticks>@<boot id>": names a process across pid reuse and reboots; none when
/// the process is gone or its record cannot be read.
std::optional<std::string> process_start_identity(pid_t pid);

/// The same from a /proc/<pid>/stat text and a boot id text; exposed for tests.
std::optional<std::string> start_identity_from(std::string_view stat_text,
                                               std::string_view boot_id);

}  // namespace merovane::agent::jobs
