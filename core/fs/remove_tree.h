#pragma once

#include <filesystem>
#include <string_view>

#include "core/sys/error.h"

namespace merovane::core::fs {

/// True when `name` is one plain directory entry name: not empty, not "." or "..", without "/"
/// and without a NUL byte.
bool is_plain_name(std::string_view name);

/// Removes the entry `name` of the directory open as `dirfd`, and everything below it when it is
/// a directory. Symbolic links are never followed: a link is removed as a link wherever it points,
/// and a directory swapped for a link while the removal runs is not entered. A `name` that is not
/// a plain name is refused with EINVAL; an entry that is already gone counts as removed. A
/// directory of the caller's own that it may not read, write or search (a read-only tree, a
/// mode-000 one) is given those rights (take_owner_rights_at) before it is entered. Removal goes on past a failing entry; the first failure is returned. However
/// deep the tree, the removal holds at most ten descriptors at once: below its first levels it
/// climbs back through "..", and stops (ESTALE) when that is not the directory it came down
/// through, as when the tree was moved meanwhile.
sys::SysResult<void> remove_tree_at(int dirfd, std::string_view name);

/// Gives the caller the owner's read, write and search rights on the directory `name` of the
/// directory open as `dirfd`, when the caller owns it and lacks one of them; never through a
/// link, and nothing else's mode changes. A job can take those rights away from what it leaves
/// (chmod a-w, or 000), and its owner needs them back to move or empty it. True when the
/// directory has them now.
bool take_owner_rights_at(int dirfd, std::string_view name);
/// The same for the directory open as `fd`.
bool take_owner_rights(int fd);

/// remove_tree_at on the directory `dir` (which itself may be reached through links).
sys::SysResult<void> remove_tree(const std::filesystem::path& dir, std::string_view name);

}  // namespace merovane::core::fs
