#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "core/paths.h"

namespace merovane::core::fs {
namespace {

/// Why the object of `mode` cannot serve as a lock file; none when it is a regular file.
std::optional<sys::SysError> lock_refusal(const std::filesystem::path& path, mode_t mode) {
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

}  // namespace

sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // Read-only is enough for flock; O_NONBLOCK keeps a FIFO's open from waiting for a writer, and
  // the fstat below then refuses it.
  sys::UniqueFd fd(::open(path.c_str(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          paths::kHomeFileMode));
  struct stat st {};
  if (!fd) {
    const int code = errno;
    // A link (ELOOP), a directory (EISDIR), a socket (ENXIO): say what stands there rather than
    // the system's word for the refused open.
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto refusal = lock_refusal(path, st.st_mode)) return tl::unexpected(std::move(*refusal));
    }
    return tl::unexpected(sys::SysError{"open", path.string(), code});
  }
  if (::fstat(fd.get(), &st) != 0) return sys::last_error("fstat", path.string());
  if (auto refusal = lock_refusal(path, st.st_mode)) return tl::unexpected(std::move(*refusal));
  return fd;
}

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  (void)paths::make_home_dirs(path.parent_path());  // a failure shows at the open
  auto fd = open_lock_file(path);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sys::last_error("flock", path.string());
  }
  return FileLock(std::move(*fd));
}

}  // namespace merovane::core::fs
