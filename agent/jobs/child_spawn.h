#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sys/error.h"

namespace merovane::agent::jobs {

/// Starts `argv` (the first word looked up on PATH) with standard input from the null device and
/// standard output, standard error and environment inherited; in `cwd` when given. The child stays
/// in the caller's process group. The error's code is the reason the program could not be started
/// (ENOENT when it, or `cwd`, does not exist).
core::sys::SysResult<pid_t> spawn_inherited(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& cwd = std::nullopt);

/// Waits for `pid`, retrying on EINTR; the raw wait status.
core::sys::SysResult<int> wait_child(pid_t pid);

}  // namespace merovane::agent::jobs
