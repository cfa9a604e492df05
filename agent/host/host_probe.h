#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace merovane::agent::host {

/// KiB available to unprivileged users on the file system of `path` (saturating).
std::optional<std::uint64_t> free_kib(const std::filesystem::path& path);

/// The disk usage of `path` in KiB as `du -sk` gives it (allocated blocks, rounded up; a file
/// under several names once), measured in-process: what vanishes during the walk is passed over,
/// so the figure stays right while jobs come and go. A name that cannot be read is left out and
/// logged once at WARN; none when `path` itself cannot be read. Blocking: run it off the loop.
std::optional<std::uint64_t> dir_size_kib(const std::filesystem::path& path);

/// Processors this process may use.
std::optional<std::uint32_t> core_count();

/// The kernel's boot id, trimmed; identifies a boot so a pid can be told from a reused one.
std::optional<std::string> boot_id();

/// One periodic host probe; each field absent when its reading fails.
struct HostProbe {
  std::optional<std::uint64_t> disk_total_kib;
  std::optional<std::uint64_t> mem_total_bytes;
  std::optional<std::uint64_t> dir_kib;
  std::optional<std::uint32_t> cores;
};
HostProbe host_probe(const std::filesystem::path& path);

}  // namespace merovane::agent::host
