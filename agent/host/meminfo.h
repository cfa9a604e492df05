#pragma once
// The kernel's memory figures, /proc/meminfo.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace merovane::agent::host {

/// The number of the first line of /proc/meminfo that begins with `key` followed at once by ":"
/// (kilobytes for the memory lines): the first word after the colon as a decimal u64. No such
/// line, a word that is not a number or an unreadable file gives none. Any thread may call it.
std::optional<std::uint64_t> read_meminfo(std::string_view key);
std::optional<std::uint64_t> read_meminfo(const std::filesystem::path& root, std::string_view key);

}  // namespace merovane::agent::host
