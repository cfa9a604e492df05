#pragma once

#include <filesystem>

#include "core/fs/file_lock.h"

namespace merovane::agent::verbs {

/// The lock a verb holds while it changes a file, waited for at most fs::lock_wait_bound(). A
/// wait that lasts past fs::lock_notice_delay() is said once on standard error, so that a person
/// sees why nothing happens; at the bound the error names the file and its holder, which the
/// verb prints before it ends non-zero. The folder of the lock file is held without following a
/// link (and made when missing): a link or a file in its place is an error naming it.
core::sys::SysResult<core::fs::FileLock> verb_lock(const std::filesystem::path& lock);

}  // namespace merovane::agent::verbs
