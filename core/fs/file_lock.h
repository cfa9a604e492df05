#pragma once

#include <filesystem>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// Opens the lock file `path` for its flock, creating it (mode 0600) when absent. The open never
/// waits and never follows a link: a lock file lies in a directory that jobs and users can write
/// to, and a FIFO left there would hold a blocking open for ever. Anything but a regular file
/// (a FIFO, a directory, a link, a socket, a device) is refused at once with an error of call
/// "open" that names the file and what stands there. Does not create the parent directory.
sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path);

/// An exclusive advisory lock (flock) on a lock file; released when the object goes. Writers
/// that read a file, change it and write it back hold one across the whole sequence, so that no
/// other writer's change lands in between and is lost.
///
/// Each acquire opens the lock file anew, so the lock also orders threads of one process.
class FileLock {
 public:
  /// Opens `path` through open_lock_file (creating its missing parent directories, owner-only)
  /// and waits until the exclusive lock is granted. Only the flock of a real file is ever waited
  /// on; a lock file that cannot be used is an error at once. The file is never written: its
  /// only use is the lock. Blocks: never call it on an event loop.
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

}  // namespace merovane::core::fs
