#pragma once
// The part of the job wrapper that runs the job's command and reports its end. It needs libc
// and the C++ library only, so that the lean wrapper program the daemon starts for every job
// (`merovane-shim`) and the daemon's own `exec-shim` verb share it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/process.h"

namespace merovane::agent::jobs {

/// How the wrapper starts the job's command.
struct ShimOptions {
  /// The file mode creation mask the command (and its preparers) start with; none: the
  /// wrapper's own. The daemon narrows its own mask for its files, the job keeps its user's.
  std::optional<mode_t> umask;
  /// Become the command instead of starting it as a child and watching it: a job on a
  /// terminal must stay the leader of its session, with its own pid.
  bool replace = false;
  /// Stop before anything of the job runs (its preparers included) and go on only when the
  /// group is continued: a job born while the worker cools must not get a head start on its
  /// freeze.
  bool frozen = false;
  /// Start nothing of the job (its preparers included) until the daemon's go byte arrives on
  /// descriptor kGoFd: the daemon records the job first, and a start it refuses then has run
  /// nothing. Its end closed without the byte (the start refused, or the daemon gone) ends the
  /// wrapper with 75.
  bool await_go = false;
  /// `--pin NAME`: the wrapper's working directory is given a place of its own in a mount
  /// namespace of the wrapper's (`kPinBase`/NAME), and the command starts there. The name that
  /// leads to the folder the daemon held is then resolved by no entry a job can rename or
  /// replace with a link (git goes back to its work tree by its full name). Empty: nothing
  /// pinned.
  std::string pin;
};

/// Where `--pin` places its folders: a tmpfs of the namespace's own is mounted on the folder
/// above, which hides what the system keeps there from the command alone. Shared memory, not
/// /tmp: a program the command starts (git, a wrapper, a test's stand-in) may live in /tmp.
inline constexpr std::string_view kPinBase = "/dev/shm/p";

/// Whether NAME may be a pinned folder's name: one plain file name.
bool pin_name_ok(std::string_view name);

/// Gives the working directory its place as `options.pin` and enters it; nothing without
/// `options.pin`. False, after a line on standard error, when it could not.
bool shim_pin_folders(const ShimOptions& options);

/// The descriptor a wrapper started with `--await-go` reads its go byte from.
inline constexpr int kGoFd = 3;

/// A umask as the wrapper takes it (`--umask`): one to four octal digits, at most 0777; none
/// for anything else.
std::optional<mode_t> parse_umask_word(std::string_view word);

/// The complaint about a `--umask` word that `parse_umask_word` refuses.
std::string umask_word_error(std::string_view word);

/// What the user hears of a job whose program cannot be started, from the start's refusal and
/// from the wrapper alike: "cannot run '<program>' on this worker: <why>". `code` is the system's
/// error of the lookup or the start; `search_path`, the job's PATH, is named when a bare name was
/// not found on it.
std::string unrunnable_text(std::string_view program, int code, std::string_view search_path);

/// "exec-shim: empty argv" on standard error; the usage status (64).
int shim_empty_argv();

/// With `options.frozen`, stops this process and returns once it is continued; else returns at
/// once. The daemon waits for the stop before it records the job, so the continue that thaws it
/// cannot come first and be lost.
void shim_hold_if_frozen(const ShimOptions& options);

/// With `options.await_go`, waits for the go byte on kGoFd and closes it (the job never sees
/// it): true once the byte came, false when the pipe closed without it or cannot be read;
/// else true at once.
bool shim_await_go(const ShimOptions& options);

/// Starts `options` with the file mode creation mask `umask` (the caller's own when none). The
/// launch API cannot set a mask, so the caller's is lent for the start: only for a
/// single-threaded process such as the wrapper, whose own files keep its own mask.
core::sys::SysResult<core::sys::Child> launch_with_umask(const core::sys::LaunchOptions& options,
                                                         std::optional<mode_t> umask);

/// Runs `argv` (not empty) in the shim's own process group with standard input from the null
/// device and waits for it, checking every 150 ms that the process that started the shim is
/// still its parent. Returns the command's exit status; dies by the command's terminating
/// signal (128 + the signal when it survives raising it); 127 or 69 when the command cannot be
/// started; 70 when waiting fails; 75 after ending the job's group because the parent is gone.
/// With `options.replace` the shim becomes the command instead, keeping its descriptors, group
/// and signal state, and returns (127 or 69) only when that fails.
/// `options.frozen` is not looked at: its callers hold first (`shim_hold_if_frozen`).
int shim_run_command(const std::vector<std::string>& argv, const ShimOptions& options = {});

}  // namespace merovane::agent::jobs
