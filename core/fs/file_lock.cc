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

constexpr std::chrono::milliseconds kLongestLockRetry{50};

/// "held by pid 4242", or without a pid what can be said.
std::string held_text(std::optional<pid_t> holder) {
  return holder ? fmt::format("held by pid {}", *holder) : std::string("held by another process");
}

}  // namespace

sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // Read-only is enough for flock.
  return open_own_file(path, O_RDONLY | O_CREAT, paths::kHomeFileMode);
}

std::chrono::milliseconds lock_wait_bound() {
  static const std::chrono::milliseconds bound =
      test_override_ms(test_env::kLockWaitMs, kDefaultLockWait);
  return bound;
}

std::optional<pid_t> lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return std::nullopt;
  std::optional<pid_t> holder;
  char line[256];
  while (!holder && std::fgets(line, sizeof line, locks) != nullptr) {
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
    if (pid > 0) holder = static_cast<pid_t>(pid);
  }
  std::fclose(locks);
  return holder;
}

std::optional<std::chrono::steady_clock::duration> LockRetry::next_pause() {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline_) return std::nullopt;
  const std::chrono::steady_clock::duration pause =
      std::min<std::chrono::steady_clock::duration>(pause_, deadline_ - now);
  pause_ = std::min(pause_ * 2, kLongestLockRetry);
  return pause;
}

sys::SysResult<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  (void)paths::make_home_dirs(path.parent_path());  // a failure shows at the open
  auto fd = open_lock_file(path);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sys::last_error("flock", path.string());
    return tl::unexpected(
        sys::SysError{"flock", path.string(), EWOULDBLOCK, held_text(lock_holder(fd->get()))});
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
                                           std::chrono::milliseconds bound,
                                           const WaitNotice& notice) {
  LockRetry retry(bound);
  for (bool first = true;; first = false) {
    auto got = try_acquire(path);
    if (got || !is_held(got.error())) return got;
    if (first && notice) notice(got.error());
    const std::optional<std::chrono::steady_clock::duration> pause = retry.next_pause();
    if (!pause) return tl::unexpected(gave_up(std::move(got.error()), bound));
    std::this_thread::sleep_for(*pause);
  }
}

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  return acquire(path, lock_wait_bound());
}

}  // namespace merovane::core::fs
