#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace merovane::core::fs {

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows at the open
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return sys::last_error("open", path.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sys::last_error("flock", path.string());
  }
  return FileLock(std::move(fd));
}

}  // namespace merovane::core::fs
