#pragma once
// The part of the job wrapper that runs the job's command and reports its end. It needs libc
// and the C++ library only, so that the lean wrapper program the daemon starts for every job
// (`merovane-shim`) and the daemon's own `exec-shim` verb share it.

#include <string>
#include <vector>

namespace merovane::agent::jobs {

/// "exec-shim: empty argv" on standard error; the usage status (64).
int shim_empty_argv();

/// Runs `argv` (not empty) in the shim's own process group with standard input from the null
/// device and waits for it, checking every 150 ms that the process that started the shim is
/// still its parent. Returns the command's exit status; dies by the command's terminating
/// signal (128 + the signal when it survives raising it); 127 or 69 when the command cannot be
/// started; 70 when waiting fails; 75 after ending the job's group because the parent is gone.
int shim_run_command(const std::vector<std::string>& argv);

}  // namespace merovane::agent::jobs
