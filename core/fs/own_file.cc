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

/// What stands under a name, in words: "a FIFO", "a symbolic link" ...
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "a device";
}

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
  if (S_ISDIR(mode)) refusal.code = EISDIR;
  refusal.why = fmt::format("{}, not a regular file", kind_of(mode));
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
  return open_own_file_at(FileAt::path(path), flags, mode);
}

sys::SysResult<sys::UniqueFd> open_own_file_at(const FileAt& file, int flags, mode_t mode) {
  // O_NONBLOCK keeps a FIFO's open from waiting for its other end; the fstat below refuses it.
  sys::UniqueFd fd(::openat(file.dirfd, file.name.c_str(),
                            flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  struct stat st {};
  if (!fd) {
    const int code = errno;
    // A link (ELOOP), a directory (EISDIR), a socket (ENXIO): say what stands there rather than
    // the system's word for the refused open.
    if (::fstatat(file.dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto refusal = own_file_refusal(file.shown, st.st_mode)) {
        return tl::unexpected(std::move(*refusal));
      }
    }
    return tl::unexpected(sys::SysError{"open", file.shown.string(), code});
  }
  if (::fstat(fd.get(), &st) != 0) return sys::last_error("fstat", file.shown.string());
  if (auto refusal = own_file_refusal(file.shown, st.st_mode)) {
    return tl::unexpected(std::move(*refusal));
  }
  return fd;
}

sys::SysResult<sys::UniqueFd> open_append_file(const std::filesystem::path& path, mode_t mode) {
  auto opened = open_append_file_at(FileAt::path(path), mode);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  return std::move(opened->fd);
}

sys::SysResult<AppendFile> open_append_file_at(const FileAt& file, mode_t mode,
                                               ForeignEntry foreign) {
  // Readable too: an append looks at the file's last byte, and at what a short write left.
  constexpr int kAppend = O_RDWR | O_APPEND | O_CREAT;
  const std::string shown = file.shown.string();
  auto opened = open_own_file_at(file, kAppend, mode);
  AppendFile result;
  if (opened) {
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) return sys::last_error("fstat", shown);
    if (st.st_nlink == 1) return AppendFile{std::move(*opened), std::nullopt};
    // Our own files are only ever created and renamed, never linked: another name on the file
    // means someone put theirs under ours (a job can link a user's file into place). The name
    // is taken back; the file keeps its bytes and its other names.
    struct stat now {};
    if (::fstatat(file.dirfd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        ::unlinkat(file.dirfd, file.name.c_str(), 0) != 0 && errno != ENOENT) {
      return sys::last_error("unlink", shown);
    }
    result.replaced = "a hard link of another file";
  } else {
    struct stat st {};
    if (foreign == ForeignEntry::kRefuse ||
        ::fstatat(file.dirfd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISREG(st.st_mode)) {
      return tl::unexpected(std::move(opened.error()));
    }
    // Nothing of ours is in it: a link goes as a link (what it leads to is never touched), a
    // directory only while it is empty.
    if (::unlinkat(file.dirfd, file.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      return tl::unexpected(std::move(opened.error()));
    }
    result.replaced = std::string(kind_of(st.st_mode));
  }
  // Exclusive: whatever stands under the name again by now was put there since, and is refused.
  auto fresh = open_own_file_at(file, kAppend | O_EXCL, mode);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  result.fd = std::move(*fresh);
  return result;
}

sys::SysResult<void> append_lines(const std::filesystem::path& path, mode_t mode,
                                  std::string_view text) {
  auto opened = open_append_file(path, mode);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  // The flock taken here lasts until the file closes on return.
  return append_lines_to(opened->get(), path, text, AppendOrder::kFlockBounded);
}

sys::SysResult<void> append_lines_to(int fd, const std::filesystem::path& shown,
                                     std::string_view text, AppendOrder order) {
  // Unlocked (a holder past the bound), the line is still written, only without the look.
  const bool look = order == AppendOrder::kCallerSerialises || lock_for_append(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys::last_error("fstat", shown.string());
  std::string buffer;
  if (look && ends_in_fragment(fd, st.st_size)) {
    buffer.reserve(text.size() + 1);
    buffer += '\n';
    buffer += text;
    text = buffer;
  }
  // A short write goes on with the rest, which tells why it stopped (a full disk, a file size
  // limit); the part that did land is then taken back.
  std::size_t done = 0;
  int code = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      code = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == text.size()) return {};
  (void)take_back_short_append(fd, text, done);
  sys::SysError error{"write", shown.string(), code};
  if (done > 0) {
    error.why = fmt::format("{} - {} of {} bytes had landed and were taken back",
                            sys::errno_text(code), done, text.size());
  }
  return tl::unexpected(std::move(error));
}

}  // namespace merovane::core::fs
