/*
 * Scans the lines in order and parses the first word after the matching key's colon; the
 * one-argument form only supplies "/" as the root.
 */
#include "agent/host/meminfo.h"

#include "agent/host/number_text.h"
#include "core/fs/atomic_file.h"

namespace merovane::agent::host {

std::optional<std::uint64_t> read_meminfo(std::string_view key) { return read_meminfo("/", key); }

std::optional<std::uint64_t> read_meminfo(const std::filesystem::path& root, std::string_view key) {
  auto text = core::fs::read_file(root / "proc/meminfo");
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text)) {
    // The colon must follow the key at once, so "Mem" does not match "MemTotal:"; the size test
    // keeps the index in range.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    auto words = split_ascii_whitespace(line.substr(key.size() + 1));
    if (words.empty()) return std::nullopt;
    return parse_decimal<std::uint64_t>(words.front());
  }
  return std::nullopt;
}

}  // namespace merovane::agent::host
