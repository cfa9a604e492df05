#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/jobs/shim_core.h"

namespace merovane::agent::jobs {

/// The wrapper every pipe-mode job runs in: runs the preparers of `prepare_file` (when given),
/// starts `argv` in its own process group and waits for it, reporting its end as its own (the same
/// exit status, or death by the same signal). When the process that started it goes away it stops
/// the job's whole group. The preparers and the command start with `options.umask`; the
/// wrapper's own files (the preparers' stamps) keep its own. With `options.frozen` it stops
/// first, before the preparers; with `options.await_go` it then waits for the daemon's go (75
/// when none comes). Returns the status to exit with; may not return at all when it dies by the
/// job's signal or by its own group's SIGKILL, or when it becomes the command
/// (`options.replace`).
int exec_shim(const std::vector<std::string>& argv, const std::optional<std::string>& prepare_file,
              const ShimOptions& options = {});

}  // namespace merovane::agent::jobs
