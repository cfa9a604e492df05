#pragma once
// Opening a file the programs keep for themselves (a lock file, a log, a ledger) in a directory
// that jobs and users can write to as well: whatever stands under the name may have been put
// there by someone else.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

/// Opens `path` with `flags` (O_CREAT creates it with `mode`), never waiting and never following
/// a link: a FIFO left there would hold a blocking open for ever, and a link would send the
/// program's writes into someone else's file. Anything but a regular file (a FIFO, a directory,
/// a link, a socket, a device) is refused at once with an error of call "open" that names the
/// file and what stands there. O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added;
/// O_NONBLOCK changes nothing for the regular file that is returned.
sys::SysResult<sys::UniqueFd> open_own_file(const std::filesystem::path& path, int flags,
                                            mode_t mode);

/// open_own_file for appending lines (and reading), creating the file with `mode` when absent. A regular file
/// with other hard links is treated like a link: never written through. Its name is unlinked
/// (the file keeps its bytes under its other names) and a fresh file created in its place; when
/// something else stands under the name by then, that is refused.
sys::SysResult<sys::UniqueFd> open_append_file(const std::filesystem::path& path, mode_t mode);

/// Appends the whole lines `text` (ending in a newline) to the file `path` (opened by
/// open_append_file) with one write, so lines of concurrent appenders never interleave; an
/// flock on the file, waited for at most 2 s, orders the appenders' looks at its end. No line
/// is ever glued to a fragment: a file whose last byte is not a newline (a crash in an earlier
/// append) has that fragment ended first, within the same write, and a write that lands only in
/// part (a full disk) is taken back by truncating the file to where it began, when the file still
/// ends with those bytes. The error names the call that failed; the text is then lost.
sys::SysResult<void> append_lines(const std::filesystem::path& path, mode_t mode,
                                  std::string_view text);

/// The take-back of append_lines: truncates the first `n` bytes of `text` that a short append
/// left at the end of the file open at `fd`, only when the file still ends with exactly them (a
/// line another appender wrote since stays, and our fragment is then ended by the next append
/// instead). Whether it took them back.
bool take_back_short_append(int fd, std::string_view text, std::size_t n);

}  // namespace merovane::core::fs
