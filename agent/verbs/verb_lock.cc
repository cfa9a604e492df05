#include "agent/verbs/verb_lock.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/fs/held_dir.h"

namespace merovane::agent::verbs {

core::sys::SysResult<core::fs::FileLock> verb_lock(const std::filesystem::path& lock) {
  const std::chrono::milliseconds bound = core::fs::lock_wait_bound();
  core::fs::LockNotice notice;
  notice.say = [bound](const core::sys::SysError& held) {
    fmt::print(stderr, "merovaned: waiting for {} ({}), at most {:g} s\n", held.target,
               held.reason(), static_cast<double>(bound.count()) / 1000.0);
    std::fflush(stderr);
  };
  // The folder the lock file lies in (the run folder) is one a job can reach: held without
  // following a link, made owner-only when missing, so that no verb makes its locks in a folder
  // a link put in its place points to.
  auto folder = core::fs::hold_own_dir(lock.parent_path());
  if (!folder) return tl::unexpected(std::move(folder.error()));
  return core::fs::FileLock::acquire_at(folder->at(lock.filename().string()), bound,
                                        std::move(notice));
}

}  // namespace merovane::agent::verbs
