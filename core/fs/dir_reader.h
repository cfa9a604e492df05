#pragma once
// Reading the names of one directory: an owned directory stream, closed on every path out.

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// One name of a directory with the kind readdir gave for it.
struct DirEntry {
  std::string_view name;
  /// readdir's DT_* value; DT_UNKNOWN where the file system does not say.
  unsigned char type = DT_UNKNOWN;
};

/// An open directory stream that yields the names it holds, "." and ".." left out, in the order
/// the directory gives them. Move-only.
class DirReader {
 public:
  /// Opens `dir`; the error's call is "opendir".
  static sys::SysResult<DirReader> open(const std::filesystem::path& dir);
  /// Opens the directory `dirfd` refers to through a duplicate: the caller keeps `dirfd`.
  static sys::SysResult<DirReader> open_at(int dirfd);
  /// Takes `fd`, a directory descriptor, over; on failure it is closed. Every stream reads from
  /// the directory's start, whatever was read through the descriptor or a duplicate before.
  static sys::SysResult<DirReader> adopt(sys::UniqueFd fd);

  DirReader(DirReader&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)), error_(other.error_) {}
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  /// The next name; none at the end, or when reading failed (then `error` holds the errno). The
  /// view lasts until the next call.
  std::optional<std::string_view> next();
  /// As `next`, with the kind of the name.
  std::optional<DirEntry> next_entry();
  /// Whether `entry` is a directory itself, never through a link; asks the file system only
  /// when readdir did not say.
  bool is_dir(const DirEntry& entry) const;
  /// The errno of the read that ended the names early; 0 after a clean end.
  int error() const { return error_; }
  /// The stream's descriptor, for the *at calls on the names; borrowed.
  int fd() const { return ::dirfd(dir_); }

  /// Every name left, in order (a read error ends the list early; see `error`).
  std::vector<std::string> names();

 private:
  explicit DirReader(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
  int error_ = 0;
};

}  // namespace merovane::core::fs
