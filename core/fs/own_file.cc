#include "core/fs/own_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/fs/file_lock.h"

namespace merovane::core::fs {
namespace {

/// Why the object of `mode` cannot be one of the program's own files; none when it is a regular
/// file.
std::optional<sys::SysError> own_file_refusal(const std::filesystem::path& path, mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  sys::SysError refusal{"open", path.string(), EINVAL};
  if (S_ISLNK(mode)) {
    refusal.code = ELOOP;
    refusal.why = "a symbolic link, not followed";
    return refusal;
  }
  std::string_view kind = "a device";
  if (S_ISFIFO(mode)) kind = "a FIFO";
  if (S_ISSOCK(mode)) kind = "a socket";
  if (S_ISDIR(mode)) {
    kind = "a directory";
    refusal.code = EISDIR;
  }
  refusal.why = fmt::format("{}, not a regular file", kind);
  return refusal;
}

/// The most an append waits for another appender's look at the file's end and write.
constexpr std::chrono::milliseconds kAppendLockBound{2000};

/// Takes an flock on the appended file itself, held until it is closed, so that the look at its
/// end and the write come as one: a line another appender is still writing (its size already
/// grown, its newline not yet there) is never taken for a fragment. False past the bound.
bool lock_for_append(int fd) {
  // Pauses as a lock wait's: short at first, as most appenders let go within a millisecond.
  const auto until = std::chrono::steady_clock::now() + kAppendLockBound;
  std::chrono::milliseconds step{1};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

/// Whether the file `fd` of `size` bytes ends without a newline: a fragment of a torn append.
bool ends_in_fragment(int fd, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  return ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

bool take_back_short_append(int fd, std::string_view text, std::size_t n) {
  struct stat st {};
  if (n == 0 || n > text.size() || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(n)) {
    return false;
  }
  const off_t start = st.st_size - static_cast<off_t>(n);
  std::string tail(n, '\0');
  if (::pread(fd, tail.data(), n, start) != static_cast<ssize_t>(n)) return false;
  if (tail != text.substr(0, n)) return false;
  return ::ftruncate(fd, start) == 0;
}

sys::SysResult<sys::UniqueFd> open_own_file(const std::filesystem::path& path, int flags,
                                            mode_t mode) {
  // O_NONBLOCK keeps a FIFO's open from waiting for its other end; the fstat below refuses it.
  sys::UniqueFd fd(
      ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  struct stat st {};
  if (!fd) {
    const int code = errno;
    // A link (ELOOP), a directory (EISDIR), a socket (ENXIO): say what stands there rather than
    // the system's word for the refused open.
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto refusal = own_file_refusal(path, st.st_mode)) return tl::unexpected(std::move(*refusal));
    }
    return tl::unexpected(sys::SysError{"open", path.string(), code});
  }
  if (::fstat(fd.get(), &st) != 0) return sys::last_error("fstat", path.string());
  if (auto refusal = own_file_refusal(path, st.st_mode)) return tl::unexpected(std::move(*refusal));
  return fd;
}

sys::SysResult<sys::UniqueFd> open_append_file(const std::filesystem::path& path, mode_t mode) {
  // Readable too: an append looks at the file's last byte, and at what a short write left.
  constexpr int kAppend = O_RDWR | O_APPEND | O_CREAT;
  auto opened = open_own_file(path, kAppend, mode);
  if (!opened) return opened;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return sys::last_error("fstat", path.string());
  if (st.st_nlink == 1) return opened;
  // Our own files are only ever created and renamed, never linked: another name on the file
  // means someone put theirs under ours (a job can link a user's file into place). The name is
  // taken back; the file keeps its bytes and its other names.
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return sys::last_error("unlink", path.string());
  }
  // Exclusive: whatever stands under the name again by now was put there since, and is refused.
  return open_own_file(path, kAppend | O_EXCL, mode);
}

sys::SysResult<void> append_lines(const std::filesystem::path& path, mode_t mode,
                                  std::string_view text) {
  auto opened = open_append_file(path, mode);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  const int fd = opened->get();
  // Unlocked (a holder past the bound), the line is still written, only without the look.
  const bool locked = lock_for_append(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::last_error("fstat", path.string());
  std::string buffer;
  if (locked && ends_in_fragment(fd, st.st_size)) {
    buffer.reserve(text.size() + 1);
    buffer += '\n';
    buffer += text;
    text = buffer;
  }
  ssize_t n = 0;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<std::size_t>(n) == text.size()) return {};
  if (n < 0) return sys::last_error("write", path.string());
  (void)take_back_short_append(fd, text, static_cast<std::size_t>(n));
  return tl::unexpected(
      sys::SysError{"write", path.string(), ENOSPC, fmt::format("only {} of {} bytes written", n,
                                                                text.size())});
}

}  // namespace merovane::core::fs
