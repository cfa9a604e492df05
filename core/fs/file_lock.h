#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// Opens the lock file `path` for its flock, creating it (mode 0600) when absent. The open never
/// waits and never follows a link: a lock file lies in a directory that jobs and users can write
/// to, and a FIFO left there would hold a blocking open for ever. Anything but a regular file
/// (a FIFO, a directory, a link, a socket, a device) is refused at once with an error of call
/// "open" that names the file and what stands there. Does not create the parent directory.
sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path);

/// How long any wait on a lock lasts before it gives up: 10 s, or MEROVANE_LOCK_WAIT_MS (read
/// once). Whoever holds a lock longer (a job, a stuck verb) costs the waiter this much and no
/// more.
std::chrono::milliseconds lock_wait_bound();

/// The process holding a flock on the file open at `fd`, as /proc/locks tells it (matched by
/// device and inode); none when the system does not say (no /proc, another pid namespace).
std::optional<pid_t> lock_holder(int fd);

/// The pauses of a bounded wait on a lock, between tries that never wait: short at first (most
/// holders let go within milliseconds), then no busier than every 50 ms, until the bound has
/// passed. A blocked flock cannot be given a deadline, hence tries.
class LockRetry {
 public:
  explicit LockRetry(std::chrono::milliseconds bound)
      : deadline_(std::chrono::steady_clock::now() + bound) {}
  /// The pause before the next try; none once the bound has passed.
  std::optional<std::chrono::steady_clock::duration> next_pause();

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds pause_{1};
};

/// An exclusive advisory lock (flock) on a lock file; released when the object goes. Writers
/// that read a file, change it and write it back hold one across the whole sequence, so that no
/// other writer's change lands in between and is lost.
///
/// Each acquire opens the lock file anew, so the lock also orders threads of one process.
class FileLock {
 public:
  /// Called once when an acquire finds the lock held and starts to wait, with the error a try
  /// would give (it names the file and the holder): a verb says there that it waits.
  using WaitNotice = std::function<void(const sys::SysError& held)>;

  /// Opens `path` through open_lock_file (creating its missing parent directories, owner-only)
  /// and waits for the exclusive lock at most `bound`; past it, the error of `gave_up`. Only the
  /// flock of a real file is ever waited on; a lock file that cannot be used is an error at
  /// once. The file is never written: its only use is the lock. Blocks up to `bound`: never call
  /// it on an event loop.
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds bound,
                                          const WaitNotice& notice = {});
  /// acquire with the bound of lock_wait_bound().
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path);

  /// One try without waiting. A lock held by someone else is an error of call "flock" with code
  /// EWOULDBLOCK (see `is_held`) whose text names the file and, where the system tells, the
  /// holder's pid. Never blocks beyond the open of a local file.
  static sys::SysResult<FileLock> try_acquire(const std::filesystem::path& path);

  /// Whether `error` is a try's "held by someone else" rather than an unusable lock file.
  static bool is_held(const sys::SysError& error);

  /// A held error of try_acquire turned into the final error of a wait of `waited`: "flock
  /// <path>: held by pid 4242 - gave up after 10 s".
  static sys::SysError gave_up(sys::SysError held, std::chrono::milliseconds waited);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  sys::UniqueFd fd_;
};

}  // namespace merovane::core::fs
