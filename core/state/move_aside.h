#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/sys/error.h"

namespace merovane::core::state {

/// Renames `from` to "<path>.corrupt-<now>", or to "<path>.corrupt-<now>.<n>" for the first n
/// from 1 whose name is free, so an earlier moved-aside copy is never replaced. `from` is the
/// unreadable file itself, or a temporary name it was swapped to. Returns the new name.
sys::SysResult<std::string> move_aside(const std::filesystem::path& from,
                                       const std::filesystem::path& path, std::uint64_t now);

}  // namespace merovane::core::state
