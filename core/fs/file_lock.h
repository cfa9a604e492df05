#pragma once

#include <filesystem>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// An exclusive advisory lock (flock) on a lock file; released when the object goes. Writers
/// that read a file, change it and write it back hold one across the whole sequence, so that no
/// other writer's change lands in between and is lost.
///
/// Each acquire opens the lock file anew, so the lock also orders threads of one process.
class FileLock {
 public:
  /// Opens `path` (creating it, and its missing parent directories with mode 0777 less the
  /// umask) and waits until the exclusive lock is granted. The file is never written: its only
  /// use is the lock. Blocks: never call it on an event loop.
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

}  // namespace merovane::core::fs
