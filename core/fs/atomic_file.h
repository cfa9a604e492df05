#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/sys/error.h"

namespace merovane::core::fs {

/// Replaces `path` with `bytes` so that readers see either the old file or the whole new one:
/// the bytes go to a temporary file beside it (created with `mode`), are flushed to disk, and the
/// temporary file is renamed over `path`. The temporary file is removed on any failure. Its name
/// is `path` with ".tmp.<pid>.<random>" added and it is created exclusively, so nothing planted
/// beside the target (a link to another file above all) is ever opened or followed.
sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode = 0600);

/// What an atomic write does when its target already exists.
enum class IfExists {
  kReplace,  ///< the new file replaces it
  kKeep,     ///< the existing file stays and the write fails with EEXIST
};

struct AtomicWriteOptions {
  /// Permission bits of the new file.
  mode_t mode = 0600;
  /// Narrow `mode` by the process umask, as open(2) does, instead of applying it exactly.
  bool honour_umask = false;
  /// Whether an existing file at the target is replaced.
  IfExists if_exists = IfExists::kReplace;
  /// Flush the bytes to disk before the rename, and the directory after it. Off only for files whose loss in a power cut
  /// costs little and whose writer must not wait for the disk; readers still never see a part.
  bool durable = true;
};

/// write_file_atomic with explicit options; with IfExists::kKeep a file that appears at `path`
/// while the new one is written is never overwritten.
sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       const AtomicWriteOptions& options);

/// write_file_atomic of `name` in the directory open as `dirfd`: the temporary file and the
/// rename stay in that directory whatever its path names meanwhile (a writer that holds a
/// directory someone else may rename or replace with a link). `name` must be one plain entry
/// name; `shown_dir` names the directory in error texts only.
sys::SysResult<void> write_file_atomic_at(int dirfd, std::string_view name,
                                          std::string_view bytes,
                                          const AtomicWriteOptions& options,
                                          const std::filesystem::path& shown_dir);

/// write_file_atomic of the bytes of the regular file `from` (anything else, a FIFO or a device
/// above all, is refused with EINVAL without reading it; a link to a regular file is followed).
sys::SysResult<void> copy_file_atomic(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      const AtomicWriteOptions& options);

/// Renames `from` to `to` in one step unless `to` exists, in which case nothing moves and the
/// error is EEXIST. Works for directories as well as files.
sys::SysResult<void> rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

/// Reads a whole regular file.
sys::SysResult<std::string> read_file(const std::filesystem::path& path);

/// Reads from `fd` until end of file; `what` names it in the error.
sys::SysResult<std::string> read_all(int fd, const std::string& what);

/// Swaps `a` and `b` in one step; both must exist (files or directories). Fails with EINVAL
/// where the file system cannot do it.
sys::SysResult<void> exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace merovane::core::fs
