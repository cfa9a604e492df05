#pragma once
// A directory a program opens once and keeps open while it serves: every file it writes there
// is named relative to that descriptor, so a directory renamed away and replaced by a link to
// someone else's (a job can do that to a folder of the home) sends none of the program's writes
// through the link.
//
//   auto state = core::fs::hold_dir(paths.state);          // at start-up
//   auto log = core::fs::open_own_file_at(state->at("audit.log"), O_RDWR | O_APPEND, 0600);

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/fs/own_file.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// A directory held open, shared by everything that writes in it. A default one holds nothing:
/// its files are then looked up by their paths (tools and tests that hold no directory).
struct HeldDir {
  std::shared_ptr<const sys::UniqueFd> fd;
  std::filesystem::path path;  ///< where it was when it was opened: for texts

  bool held() const { return fd && *fd; }
  /// The entry `name` of the directory: relative to the descriptor when held, else by path.
  FileAt at(std::string_view name) const {
    const std::filesystem::path shown = path / std::string(name);
    if (!held()) return FileAt::path(shown);
    return FileAt{fd->get(), std::string(name), shown};
  }
};

/// Makes `dir` with its missing parents when it is missing (0777 before the umask) and opens it.
/// A link to a directory is followed: what stands under the name when a program starts is what
/// its user chose.
sys::SysResult<HeldDir> hold_dir(const std::filesystem::path& dir);

/// Makes the parents of `dir` when missing (0777 before the umask) and opens `dir` itself as
/// `open_subdir_at` does, making it when missing: a link or a file under its name is refused with
/// a text naming it, neither followed nor removed. For the folders a job can reach: a link found
/// there may be one a job left, and must not pass for the owner's choice.
sys::SysResult<HeldDir> hold_own_dir(const std::filesystem::path& dir);

/// Opens the directory `name` of the directory open as `parent`, making it (0777 before the
/// umask) when it is missing, without following a link: a link or a file under the name is
/// refused with a text naming it (`shown`), neither followed nor removed.
sys::SysResult<sys::UniqueFd> open_subdir_at(int parent, std::string_view name,
                                             const std::filesystem::path& shown);

/// The error of a directory `dir` whose open without following a link failed with `code`.
sys::SysError subdir_open_error(const std::filesystem::path& dir, int code);

}  // namespace merovane::core::fs
