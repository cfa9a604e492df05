#pragma once
// Replacing config.toml after an edit. The presence sampler and the daemon read the file at any
// moment, and a crash or a full disk may strike mid-write: the new text is therefore written
// beside the file, flushed, and renamed over it, so that every reader sees the old file or the
// new one whole. Writers hold the config lock (below) from their read to the rename, so that two
// edits at once both land.

#include <filesystem>
#include <string_view>

#include "core/paths.h"
#include "core/sys/error.h"

namespace merovane::core::config {

/// "config.toml.lock" in the run directory.
std::filesystem::path config_lock_path(const paths::Paths& paths);

/// The file a path finally names once its symbolic links are followed (a dangling link names its
/// missing target). Fails with ELOOP past 40 links.
sys::SysResult<std::filesystem::path> link_target(const std::filesystem::path& path);

/// Replaces the file `path` names with `text`: the temporary file goes beside the final target of
/// `path` (so a link stays a link), carries the old file's permission bits (0666 less the umask
/// for a new file), is flushed to disk and renamed over the target; the directory is flushed
/// after. On failure the old file is untouched and the temporary file removed.
sys::SysResult<void> replace_config_text(const std::filesystem::path& path, std::string_view text);

}  // namespace merovane::core::config
