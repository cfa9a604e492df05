#include "core/fs/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include <fmt/format.h>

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

}  // namespace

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
  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;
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

}  // namespace merovane::core::fs
