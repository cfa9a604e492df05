#pragma once
// Opening a file the programs keep for themselves (a lock file, a log, a ledger) in a directory
// that jobs and users can write to as well: whatever stands under the name may have been put
// there by someone else.

#include <sys/types.h>

#include <filesystem>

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

/// open_own_file for appending lines, creating the file with `mode` when absent. A regular file
/// with other hard links is treated like a link: never written through. Its name is unlinked
/// (the file keeps its bytes under its other names) and a fresh file created in its place; when
/// something else stands under the name by then, that is refused.
sys::SysResult<sys::UniqueFd> open_append_file(const std::filesystem::path& path, mode_t mode);

}  // namespace merovane::core::fs
