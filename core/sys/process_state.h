#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace merovane::core::sys {

/// The state letter the system gives process `pid` (R, S, D, T for stopped, t for traced, Z for
/// a zombie ...); none when it is gone or out of sight.
std::optional<char> process_state(pid_t pid);

/// The name the kernel keeps for process `pid` (its program's file name, or one it gave
/// itself), as it stands: none when the process is gone or out of sight.
std::optional<std::string> process_name(pid_t pid);

/// Whether process `pid` is stopped (SIGSTOP, Ctrl-Z, a tracer): it answers nobody until it is
/// let go on.
inline bool process_stopped(pid_t pid) {
  const std::optional<char> state = process_state(pid);
  return state == 'T' || state == 't';
}

}  // namespace merovane::core::sys
