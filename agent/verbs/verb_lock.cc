#include "agent/verbs/verb_lock.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace merovane::agent::verbs {

core::sys::SysResult<core::fs::FileLock> verb_lock(const std::filesystem::path& lock) {
  const std::chrono::milliseconds bound = core::fs::lock_wait_bound();
  core::fs::LockNotice notice;
  notice.say = [bound](const core::sys::SysError& held) {
    fmt::print(stderr, "merovaned: waiting for {} ({}), at most {:g} s\n", held.target,
               held.reason(), static_cast<double>(bound.count()) / 1000.0);
    std::fflush(stderr);
  };
  return core::fs::FileLock::acquire(lock, bound, std::move(notice));
}

}  // namespace merovane::agent::verbs
