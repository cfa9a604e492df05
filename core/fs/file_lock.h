#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/fs/own_file.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// Opens the lock file `path` for its flock, creating it (mode 0600) when absent. The open never
/// waits and never follows a link: a lock file lies in a directory that jobs and users can write
/// to, and a FIFO left there would hold a blocking open for ever. Anything but a regular file
/// (a FIFO, a directory, a link, a socket, a device) is refused at once with an error of call
/// "open" that names the file and what stands there. Does not create the parent directory.
sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path);
/// open_lock_file of `file` in its directory.
sys::SysResult<sys::UniqueFd> open_lock_file_at(const FileAt& file);

/// How long any wait on a lock lasts before it gives up: 10 s, or MEROVANE_LOCK_WAIT_MS (read
/// once). Whoever holds a lock longer (a job, a stuck verb) costs the waiter this much and no
/// more.
std::chrono::milliseconds lock_wait_bound();

/// How long a wait on a lock lasts before a verb says that it waits: 1 s, or
/// MEROVANE_LOCK_NOTICE_MS (read once). Most holders let go within milliseconds, and a notice
/// for those would only be noise.
std::chrono::milliseconds lock_notice_delay();

/// The process holding a flock on the file open at `fd`, as /proc/locks tells it (matched by
/// device and inode); none when the system does not say (no /proc, another pid namespace).
/// Reads every lock of the machine: costly when a process holds thousands.
std::optional<pid_t> lock_holder(int fd);

/// Whether any process holds a flock on the file open at `fd`, as /proc/locks tells it; none
/// when the system does not say. Takes no lock itself, so it never stands in the way of a
/// process about to take it.
std::optional<bool> flock_held(int fd);

/// Finds the holder of the flock on the file open at a descriptor: lock_holder, or a stand-in.
using HolderLookup = std::function<std::optional<pid_t>(int fd)>;

/// The steady clock a lock wait reads; tests give one that jumps.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

/// What a wait on a held lock says, once, when it has lasted `after`: a verb tells there why
/// nothing happens. `say` gets the error a try gives (it names the file and the holder).
struct LockNotice {
  std::function<void(const sys::SysError& held)> say;
  std::chrono::milliseconds after = lock_notice_delay();
};

/// An exclusive advisory lock (flock) on a lock file; released when the object goes. Writers
/// that read a file, change it and write it back hold one across the whole sequence, so that no
/// other writer's change lands in between and is lost.
///
/// Each acquire opens the lock file anew, so the lock also orders threads of one process.
class FileLock {
 public:
  /// Opens `path` through open_lock_file (creating its missing parent directories, owner-only)
  /// and waits for the exclusive lock at most `bound` (a LockWait); past it, the error of
  /// `gave_up`. Only the flock of a real file is ever waited on; a lock file that cannot be used
  /// is an error at once. The file is never written: its only use is the lock. Blocks up to
  /// `bound`: never call it on an event loop.
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds bound,
                                          LockNotice notice = {});
  /// acquire with the bound of lock_wait_bound().
  static sys::SysResult<FileLock> acquire(const std::filesystem::path& path);
  /// acquire of the lock file `file` in its directory, which the caller holds open for the
  /// wait (and which must exist): a directory held without following a link keeps every try
  /// in it.
  static sys::SysResult<FileLock> acquire_at(const FileAt& file, std::chrono::milliseconds bound,
                                             LockNotice notice = {});

  /// One try without waiting. A lock held by someone else is an error of call "flock" with code
  /// EWOULDBLOCK (see `is_held`) whose text names the file and, where the system tells, the
  /// holder's pid. Never blocks beyond the open of a local file.
  static sys::SysResult<FileLock> try_acquire(const std::filesystem::path& path);
  /// try_acquire of the lock file `file` in its directory (which must exist).
  static sys::SysResult<FileLock> try_acquire_at(const FileAt& file);

  /// Whether `error` is a try's "held by someone else" rather than an unusable lock file.
  static bool is_held(const sys::SysError& error);

  /// A held error of try_acquire turned into the final error of a wait of `waited`: "flock
  /// <path>: held by pid 4242 - gave up after 10 s".
  static sys::SysError gave_up(sys::SysError held, std::chrono::milliseconds waited);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  friend class LockWait;
  explicit FileLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
  /// try_acquire, naming the holder of a held lock through `holder` (none when it is empty).
  static sys::SysResult<FileLock> try_once(const FileAt& file, const HolderLookup& holder);
  sys::UniqueFd fd_;
};

/// One bounded wait for the exclusive lock on a lock file, driven by its caller: a thread that
/// sleeps between tries (FileLock::acquire) or a task on a timer (sync::lock_within). A blocked
/// flock cannot be given a deadline, hence tries that never wait, with pauses short at first
/// (most holders let go within milliseconds), then no busier than every 50 ms.
///
/// A notice due by the bound is said even when the caller comes back only past the bound (a
/// stalled thread, a late timer): the giving up follows it, never replaces it.
///
/// The holder is looked up only where it is told: for the notice and at the bound. Each lookup
/// reads the machine's whole lock table, which a job holding thousands of locks makes cost
/// milliseconds; a try every 50 ms must not pay that.
///
///   LockWait wait(path, bound);
///   while (!(done = wait.attempt())) sleep_for(wait.pause());
class LockWait {
 public:
  LockWait(std::filesystem::path path, std::chrono::milliseconds bound, LockNotice notice = {},
           HolderLookup holder = lock_holder, SteadyNow now = std::chrono::steady_clock::now);
  /// The same wait for the lock file `file` in a directory the caller holds open meanwhile.
  LockWait(FileAt file, std::chrono::milliseconds bound, LockNotice notice = {},
           HolderLookup holder = lock_holder, SteadyNow now = std::chrono::steady_clock::now);

  /// Tries once, without waiting; says the notice when it is due. The outcome once the wait is
  /// over: the lock, a lock file that cannot be used (at once), or past the bound the error of
  /// FileLock::gave_up. None while the lock is held and time is left: attempt again after
  /// pause().
  std::optional<sys::SysResult<FileLock>> attempt();
  /// How long to pause before the next attempt.
  std::chrono::steady_clock::duration pause() const { return pause_; }

 private:
  FileAt file_;
  std::chrono::milliseconds bound_;
  LockNotice notice_;
  HolderLookup holder_;
  SteadyNow now_;
  std::chrono::steady_clock::time_point start_;
  bool told_ = false;
  std::chrono::milliseconds step_{1};
  std::chrono::steady_clock::duration pause_{};
};

}  // namespace merovane::core::fs
