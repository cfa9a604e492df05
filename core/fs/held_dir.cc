/*
 * Opens directories, making missing ones, and hands back descriptors that later file opens can be
 * relative to. One route resolves the whole path and follows links; the other follows them only in
 * the parents and leaves the last name to open_subdir_at. Failures return as errors that carry the
 * failed call, the path and the errno code.
 */
#include "core/fs/held_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace merovane::core::fs {

sys::SysResult<HeldDir> hold_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(sys::SysError{"mkdir", dir.string(), ec.value()});
  sys::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sys::last_error("open", dir.string());
  // The descriptor closes when the last copy of this HeldDir goes.
  return HeldDir{std::make_shared<const sys::UniqueFd>(std::move(fd)), dir};
}

sys::SysResult<HeldDir> hold_own_dir(const std::filesystem::path& dir) {
  const std::filesystem::path parent = dir.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return tl::unexpected(sys::SysError{"mkdir", parent.string(), ec.value()});
  sys::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return sys::last_error("open", parent.string());
  // For "a/b", "a" is open here and only "b" is looked up without following a link; the parent's
  // descriptor closes on return.
  auto fd = open_subdir_at(parent_fd.get(), dir.filename().string(), dir);
  if (!fd) return tl::unexpected(fd.error());
  return HeldDir{std::make_shared<const sys::UniqueFd>(std::move(*fd)), dir};
}

sys::SysError subdir_open_error(const std::filesystem::path& dir, int code) {
  if (code == ELOOP || code == ENOTDIR) {
    // A link (to a user's directory, perhaps) or a file: never entered, and never removed
    // either, since the program does not know whose it is.
    return sys::SysError{"open", dir.string(), code,
                         "not a directory of its own (a link or a file) - not followed"};
  }
  return sys::SysError{"open", dir.string(), code};
}

sys::SysResult<sys::UniqueFd> open_subdir_at(int parent, std::string_view name,
                                             const std::filesystem::path& shown) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const std::string entry(name);
  sys::UniqueFd fd(::openat(parent, entry.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    // EEXIST means another process made the entry since the first open; the second open then
    // judges what stands there.
    if (::mkdirat(parent, entry.c_str(), 0777) != 0 && errno != EEXIST) {
      // ENOENT here: the parent itself was removed while held.
      return sys::last_error("mkdir", shown.string());
    }
    // Tried once more only: an entry removed again by now comes back as ENOENT.
    fd.reset(::openat(parent, entry.c_str(), kFlags));
  }
  if (!fd) return tl::unexpected(subdir_open_error(shown, errno));
  return fd;
}

}  // namespace merovane::core::fs
