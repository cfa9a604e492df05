/*
 * Walks one directory through a libc stream held by a single owner. Opening by descriptor
 * duplicates it first, then joins the path that hands ownership to the stream. All reading goes
 * through next_entry, so next and names share one position and one error_. A moved-from reader has
 * no stream and must not be read.
 */
#include "core/fs/dir_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace merovane::core::fs {

sys::SysResult<DirReader> DirReader::open(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return sys::last_error("opendir", dir.string());
  return DirReader(stream);
}

sys::SysResult<DirReader> DirReader::open_at(int dirfd) {
  sys::UniqueFd copy(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return sys::last_error("fcntl F_DUPFD_CLOEXEC");
  return adopt(std::move(copy));
}

sys::SysResult<DirReader> DirReader::adopt(sys::UniqueFd fd) {
  // A descriptor shares its offset with every duplicate: start from the top whatever was read
  // through one before.
  ::lseek(fd.get(), 0, SEEK_SET);
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return sys::last_error("fdopendir");
  // The stream owns the descriptor from here on.
  (void)fd.release();
  return DirReader(stream);
}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  // Without this check a self-move would close the stream and keep the dangling pointer.
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    error_ = other.error_;
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string_view> DirReader::next() {
  auto entry = next_entry();
  if (!entry) return std::nullopt;
  return entry->name;
}

std::optional<DirEntry> DirReader::next_entry() {
  for (;;) {
    // readdir returns null both at the end and on failure; a stale errno, say ENOENT from an
    // earlier call, would turn a clean end into an error.
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      error_ = errno;
      return std::nullopt;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return DirEntry{name, entry->d_type};
  }
}

bool DirReader::is_dir(const DirEntry& entry) const {
  // DT_LNK gives false here, even for a link to a directory.
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  // A view need not end in a NUL.
  std::string name(entry.name);
  struct stat st {};
  // An entry that has vanished since the read fails the lookup and counts as no directory.
  return ::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> DirReader::names() {
  std::vector<std::string> out;
  while (auto name = next()) out.emplace_back(*name);
  return out;
}

}  // namespace merovane::core::fs
