#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/sys/error.h"

namespace merovane::core::fs {

/// Replaces `path` with `bytes` so that readers see either the old file or the whole new one:
/// the bytes go to a temporary file beside it (created with `mode`), are flushed to disk, and the
/// temporary file is renamed over `path`. The temporary file is removed on any failure.
sys::SysResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode = 0600);

/// Reads a whole regular file.
sys::SysResult<std::string> read_file(const std::filesystem::path& path);

}  // namespace merovane::core::fs
