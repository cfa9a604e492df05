#pragma once
// fabric.json: the worker's port assignments, one per (air id, service), kept so a client's
// services keep their ports across daemon restarts. Its exact bytes are fixed; it is written
// only through `write_file_atomic`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/fs/own_file.h"

namespace merovane::agent::fabric {

/// One persisted port assignment, fields in file order.
struct Assignment {
  std::string air_id;
  std::string service;
  std::uint16_t port = 0;
  std::uint64_t since_ts = 0;  ///< Unix seconds of the assignment
  bool operator==(const Assignment&) const = default;
};

/// The content of fabric.json.
struct FabricFile {
  std::uint32_t schema = 0;
  std::vector<Assignment> assignments;
  bool operator==(const FabricFile&) const = default;
};

/// The longest service name an offer may carry, and the longest air id or service name read
/// back from fabric.json: both come back in every heartbeat.
inline constexpr std::size_t kMaxServiceNameBytes = 256;

/// Reads fabric.json; a missing, unreadable or malformed file reads as schema 0 with nothing. An
/// air id or service name longer than kMaxServiceNameBytes is cut ("... [N bytes cut]"); `cut`,
/// when given, counts the assignments that had one.
FabricFile read_assignments(const std::filesystem::path& path, std::size_t* cut = nullptr);
/// The same of `file` in its directory (see core::fs::HeldDir).
FabricFile read_assignments(const core::fs::FileAt& file, std::size_t* cut = nullptr);
/// The same over the file's text.
FabricFile parse_assignments(std::string_view text, std::size_t* cut = nullptr);
/// The file's exact bytes: pretty-printed, two spaces per level, no final line feed.
std::string assignments_text(const FabricFile& file);
/// Replaces `path` with the document through `write_file_atomic` (flushed to disk, owner-only).
/// The error names the step that failed.
tl::expected<void, std::string> write_assignments(const std::filesystem::path& path,
                                                  const FabricFile& file);
/// The same of `at` in its directory: the temporary file and the rename stay there.
tl::expected<void, std::string> write_assignments(const core::fs::FileAt& at,
                                                  const FabricFile& file);

}  // namespace merovane::agent::fabric
