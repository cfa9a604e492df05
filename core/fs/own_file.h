#pragma once
// Opening a file the programs keep for themselves (a lock file, a log, a ledger) in a directory
// that jobs and users can write to as well: whatever stands under the name may have been put
// there by someone else.

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// A file named in a directory held open (`dirfd`), so that whatever the directory's path names
/// meanwhile the file is looked up in the same directory; with AT_FDCWD, `name` is a whole path.
/// `shown` names the file in error texts.
struct FileAt {
  int dirfd = AT_FDCWD;
  std::filesystem::path name;
  std::filesystem::path shown;

  /// A whole path, looked up by name.
  static FileAt path(const std::filesystem::path& p) { return FileAt{AT_FDCWD, p, p}; }
};

/// Opens `path` with `flags` (O_CREAT creates it with `mode`), never waiting and never following
/// a link: a FIFO left there would hold a blocking open for ever, and a link would send the
/// program's writes into someone else's file. Anything but a regular file (a FIFO, a directory,
/// a link, a socket, a device) is refused at once with an error of call "open" that names the
/// file and what stands there. O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added;
/// O_NONBLOCK changes nothing for the regular file that is returned.
sys::SysResult<sys::UniqueFd> open_own_file(const std::filesystem::path& path, int flags,
                                            mode_t mode);
/// open_own_file of `file` in its directory.
sys::SysResult<sys::UniqueFd> open_own_file_at(const FileAt& file, int flags, mode_t mode);

/// open_own_file for appending lines (and reading), creating the file with `mode` when absent. A regular file
/// with other hard links is treated like a link: never written through. Its name is unlinked
/// (the file keeps its bytes under its other names) and a fresh file created in its place; when
/// something else stands under the name by then, that is refused.
sys::SysResult<sys::UniqueFd> open_append_file(const std::filesystem::path& path, mode_t mode);

/// What open_append_file_at does with something else than a file of the program's own under
/// the name.
enum class ForeignEntry {
  kRefuse,   ///< a link, FIFO, socket, device or directory is refused (open_append_file's rule)
  kReplace,  ///< it is taken away (a link as a link, an empty directory) and a fresh file made
};

/// An append handle, and what stood under the name before a fresh file took its place.
struct AppendFile {
  sys::UniqueFd fd;
  /// What was taken away ("a FIFO", "a symbolic link", "a hard link of another file" ...); none
  /// when the file found there was the program's own.
  std::optional<std::string> replaced;
};

/// open_append_file of `file` in its directory. With ForeignEntry::kReplace, whatever holds no
/// bytes of the program's own (a link, which is removed as a link and never followed, a FIFO, a
/// socket, a device, an empty directory) gives way to a fresh file; a directory holding anything
/// is someone's data and is refused.
sys::SysResult<AppendFile> open_append_file_at(const FileAt& file, mode_t mode,
                                               ForeignEntry foreign = ForeignEntry::kRefuse);

/// How an append orders itself against other appenders of the same file.
enum class AppendOrder {
  /// An flock on the file, waited for at most 2 s (files that several programs append to).
  kFlockBounded,
  /// The caller keeps its own appenders apart (a file it alone appends to, through one handle
  /// kept open): no flock, so a holder elsewhere (a job) delays no line.
  kCallerSerialises,
};

/// Appends the whole lines `text` (ending in a newline) to the file `path` (opened by
/// open_append_file) with one write, so lines of concurrent appenders never interleave; an
/// flock on the file, waited for at most 2 s, orders the appenders' looks at its end. No line
/// is ever glued to a fragment: a file whose last byte is not a newline (a crash in an earlier
/// append) has that fragment ended first, within the same write, and a write that lands only in
/// part (a full disk) is taken back by truncating the file to where it began, when the file still
/// ends with those bytes. The error names the call that failed; the text is then lost.
sys::SysResult<void> append_lines(const std::filesystem::path& path, mode_t mode,
                                  std::string_view text);

/// The append of append_lines through a file already open for it (open_append_file_at): the
/// fragment of a torn earlier line is ended first, a write that lands in part is taken back.
/// `shown` names the file in the error.
sys::SysResult<void> append_lines_to(int fd, const std::filesystem::path& shown,
                                     std::string_view text, AppendOrder order);

/// The take-back of append_lines: truncates the first `n` bytes of `text` that a short append
/// left at the end of the file open at `fd`, only when the file still ends with exactly them (a
/// line another appender wrote since stays, and our fragment is then ended by the next append
/// instead). Whether it took them back.
bool take_back_short_append(int fd, std::string_view text, std::size_t n);

}  // namespace merovane::core::fs
