/*
 * Lifts the process's soft limit on open descriptors to its hard limit, and reports that limit and
 * the number of descriptors now open.
 */
#include "core/sys/descriptors.h"

#include <sys/resource.h>

#include "core/fs/dir_reader.h"
#include "core/log/log.h"

namespace merovane::core::sys {

SysResult<DescriptorLimits> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return last_error("getrlimit", "RLIMIT_NOFILE");
  // Starts with soft and was equal; soft moves only once setrlimit has succeeded. From 1024 with a
  // hard limit of 4096, the result is soft 4096, was 1024.
  DescriptorLimits out{limit.rlim_cur, limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return last_error("setrlimit", "RLIMIT_NOFILE");
  out.soft = limit.rlim_cur;
  return out;
}

void raise_descriptor_limit_for_daemon(std::string_view log_target) {
  // Jobs inherit the raised limit: posix_spawn has no attribute to give a child another one.
  auto limits = raise_descriptor_limit();
  // A failure is only logged: the caller carries on under the limit it had.
  if (!limits) {
    MV_WARN(log_target, "cannot raise the descriptor limit", {{"error", limits.error().text()}});
    return;
  }
  MV_INFO(log_target, "descriptor limit",
          {{"limit", limits->soft}, {"was", limits->was}, {"hard", limits->hard}});
}

std::uint64_t descriptor_soft_limit() {
  struct rlimit limit {};
  // 0 means the limit could not be read, so callers must not take it for a real limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

SysResult<std::size_t> count_open_descriptors() {
  auto dir = fs::DirReader::open("/proc/self/fd");
  if (!dir) return tl::unexpected(dir.error());
  std::size_t n = 0;
  while (dir->next()) ++n;
  // An error also ends the loop, so without this check a partial count would pass for the full
  // one.
  if (dir->error() != 0) return tl::unexpected(SysError{"readdir", "/proc/self/fd", dir->error()});
  // The listing's own descriptor is among the names.
  return n > 0 ? n - 1 : 0;
}

}  // namespace merovane::core::sys
