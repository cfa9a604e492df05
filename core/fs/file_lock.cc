#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "core/fs/own_file.h"
#include "core/paths.h"
#include "core/test_overrides.h"

namespace merovane::core::fs {
namespace {

constexpr std::chrono::milliseconds kDefaultLockWait = std::chrono::seconds(10);

constexpr std::chrono::milliseconds kDefaultLockNotice = std::chrono::seconds(1);

constexpr std::chrono::milliseconds kLongestLockRetry{50};

/// "held by pid 4242", or without a pid what can be said.
std::string held_text(std::optional<pid_t> holder) {
  return holder ? fmt::format("held by pid {}", *holder) : std::string("held by another process");
}

}  // namespace

sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  return open_own_file(path, O_RDONLY | O_CREAT, paths::kHomeFileMode);
}

sys::SysResult<sys::UniqueFd> open_lock_file_at(const FileAt& file) {
  return open_own_file_at(file, O_RDONLY | O_CREAT, paths::kHomeFileMode);
}

std::chrono::milliseconds lock_wait_bound() {
  static const std::chrono::milliseconds bound =
      test_override_ms(test_env::kLockWaitMs, kDefaultLockWait);
  return bound;
}

std::chrono::milliseconds lock_notice_delay() {
  static const std::chrono::milliseconds delay =
      test_override_ms(test_env::kLockNoticeMs, kDefaultLockNotice);
  return delay;
}

namespace {

/// What /proc/locks tells of the flocks on the file open at `fd`.
struct FlockLines {
  bool told = false;  ///< /proc/locks could be read
  bool held = false;  ///< a granted flock on the file is listed
  std::optional<pid_t> holder;  ///< the pid of the first one, when it names one
};

FlockLines flock_lines(int fd) {
  FlockLines out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return out;
  out.told = true;
  char line[256];
  while (!out.holder && std::fgets(line, sizeof line, locks) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the
    // number and is skipped by the format not matching.
    char kind[16];
    long pid = 0;
    unsigned maj = 0;
    unsigned min = 0;
    std::uint64_t ino = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%" SCNu64, kind, &pid, &maj, &min,
                    &ino) != 5) {
      continue;
    }
    if (std::string_view(kind) != "FLOCK" || ino != st.st_ino ||
        ::makedev(maj, min) != st.st_dev) {
      continue;
    }
    out.held = true;
    if (pid > 0) out.holder = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return out;
}

}  // namespace

std::optional<pid_t> lock_holder(int fd) { return flock_lines(fd).holder; }

std::optional<bool> flock_held(int fd) {
  const FlockLines lines = flock_lines(fd);
  if (!lines.told) return std::nullopt;
  return lines.held;
}

sys::SysResult<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  return try_once(FileAt::path(path), lock_holder);
}

sys::SysResult<FileLock> FileLock::try_acquire_at(const FileAt& file) {
  return try_once(file, lock_holder);
}

sys::SysResult<FileLock> FileLock::try_once(const FileAt& file, const HolderLookup& holder) {
  if (file.dirfd == AT_FDCWD) {
    (void)paths::make_home_dirs(file.name.parent_path());  // a failure shows at the open
  }
  // Read-only is enough for flock.
  auto fd = open_own_file_at(file, O_RDONLY | O_CREAT, paths::kHomeFileMode);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys::last_error("flock", file.shown.string());
    const std::optional<pid_t> pid = holder ? holder(fd->get()) : std::nullopt;
    return tl::unexpected(
        sys::SysError{"flock", file.shown.string(), EWOULDBLOCK, held_text(pid)});
  }
  return FileLock(std::move(*fd));
}

bool FileLock::is_held(const sys::SysError& error) {
  return error.call == "flock" && error.code == EWOULDBLOCK;
}

sys::SysError FileLock::gave_up(sys::SysError held, std::chrono::milliseconds waited) {
  held.why = fmt::format("{} - gave up after {:g} s", held.reason(),
                         static_cast<double>(waited.count()) / 1000.0);
  return held;
}

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                           std::chrono::milliseconds bound, LockNotice notice) {
  LockWait wait(path, bound, std::move(notice));
  for (;;) {
    std::optional<sys::SysResult<FileLock>> done = wait.attempt();
    if (done) return std::move(*done);
    std::this_thread::sleep_for(wait.pause());
  }
}

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  return acquire(path, lock_wait_bound());
}

sys::SysResult<FileLock> FileLock::acquire_at(const FileAt& file, std::chrono::milliseconds bound,
                                              LockNotice notice) {
  LockWait wait(file, bound, std::move(notice));
  for (;;) {
    std::optional<sys::SysResult<FileLock>> done = wait.attempt();
    if (done) return std::move(*done);
    std::this_thread::sleep_for(wait.pause());
  }
}

LockWait::LockWait(std::filesystem::path path, std::chrono::milliseconds bound,
                   LockNotice notice, HolderLookup holder, SteadyNow now)
    : LockWait(FileAt::path(path), bound, std::move(notice), std::move(holder), std::move(now)) {}

LockWait::LockWait(FileAt file, std::chrono::milliseconds bound, LockNotice notice,
                   HolderLookup holder, SteadyNow now)
    : file_(std::move(file)),
      bound_(bound),
      notice_(std::move(notice)),
      holder_(std::move(holder)),
      now_(std::move(now)),
      start_(now_()) {}

std::optional<sys::SysResult<FileLock>> LockWait::attempt() {
  const auto now = now_();
  const bool at_bound = now >= start_ + bound_;
  const bool notice_pending = notice_.say && !told_;
  // Due by its own time, not by how late this try comes: one whose time lies past the bound is
  // never said, as it would not be by a caller that came back on time.
  const bool tell = notice_pending && now >= start_ + notice_.after && notice_.after <= bound_;
  static const HolderLookup kUnnamed;
  sys::SysResult<FileLock> got =
      FileLock::try_once(file_, at_bound || tell ? holder_ : kUnnamed);
  if (got || !FileLock::is_held(got.error())) return got;
  if (tell) {
    told_ = true;
    notice_.say(got.error());
  }
  if (at_bound) return tl::unexpected(FileLock::gave_up(std::move(got.error()), bound_));
  // The next try falls on the notice's time and on the bound, not up to a step after them.
  auto next = std::min<std::chrono::steady_clock::time_point>(now + step_, start_ + bound_);
  if (notice_pending && !tell) next = std::min(next, start_ + notice_.after);
  pause_ = std::max<std::chrono::steady_clock::duration>(next - now, {});
  step_ = std::min(step_ * 2, kLongestLockRetry);
  return std::nullopt;
}

}  // namespace merovane::core::fs
