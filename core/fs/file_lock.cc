#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"

namespace merovane::core::fs {

sys::SysResult<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  (void)paths::make_home_dirs(path.parent_path());  // a failure shows at the open
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, paths::kHomeFileMode));
  if (!fd) return sys::last_error("open", path.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sys::last_error("flock", path.string());
  }
  return FileLock(std::move(fd));
}

}  // namespace merovane::core::fs
