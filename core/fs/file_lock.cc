#include "core/fs/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/fs/own_file.h"
#include "core/paths.h"

namespace merovane::core::fs {

sys::SysResult<sys::UniqueFd> open_lock_file(const std::filesystem::path& path) {
  // Read-only is enough for flock.
  return open_own_file(path, O_RDONLY | O_CREAT, paths::kHomeFileMode);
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
