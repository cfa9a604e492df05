#pragma once
// The process's descriptor budget: its limit, raised where a service manager left it low, and
// the number it has open.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sys/error.h"

namespace merovane::core::sys {

/// The soft descriptor limit before and after `raise_descriptor_limit`, and the hard one.
struct DescriptorLimits {
  std::uint64_t was = 0;   ///< the soft limit found
  std::uint64_t soft = 0;  ///< the soft limit now
  std::uint64_t hard = 0;
};

/// Raises the soft RLIMIT_NOFILE to the hard limit. Service managers start user services with a
/// soft limit of 1024 under a far higher hard one, and a daemon that runs many jobs at once needs
/// more. The error's call is "getrlimit" or "setrlimit".
SysResult<DescriptorLimits> raise_descriptor_limit();

/// raise_descriptor_limit for a daemon's start, told at INFO under `log_target` ("descriptor
/// limit" with the limit now, the one found and the hard one), or at WARN when it fails.
void raise_descriptor_limit_for_daemon(std::string_view log_target);

/// The soft RLIMIT_NOFILE now; 0 when it cannot be read.
std::uint64_t descriptor_soft_limit();

/// The number of descriptors this process has open, by a listing of /proc/self/fd (the
/// listing's own descriptor not counted). Costs a directory read: not for every request.
SysResult<std::size_t> count_open_descriptors();

}  // namespace merovane::core::sys
