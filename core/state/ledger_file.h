#pragma once
// The mechanics both ledgers (incidents.jsonl, jobs.jsonl) share: appending one line with one
// write, size-triggered rotation to "<ledger>.1" under "<ledger>.lock", and splitting a ledger
// file into lines. A ledger that cannot take a record says so at ERROR: an incident lost
// silently is a latch nobody is shown.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/error.h"

namespace merovane::core::incident {

/// Rotation limits: a ledger larger than this many bytes is renamed to "<ledger>.1" by the next
/// append, before that append writes.
inline constexpr std::uint64_t kIncidentLimit = 524288;  // 512 KiB
inline constexpr std::uint64_t kRunLimit = 4194304;      // 4 MiB

/// Renames the ledger `path` to "<path>.1" (replacing it) when it is larger than `limit` bytes.
/// The size is read again under an exclusive flock on "<path>.lock", so of several appenders that
/// find the file too large at once only the first renames it; that lock is tried, never waited
/// for: while someone holds it the rotation is left to a later append. A failed rename leaves the
/// ledger as it is and is returned.
sys::SysResult<void> rotate_if_due(const std::filesystem::path& path, std::uint64_t limit);

namespace ledger {

/// "<path>.1", the previous generation.
std::filesystem::path rotated(const std::filesystem::path& path);

/// Appends `line` (newline included) to the ledger `path` in `home` with one write in append mode,
/// after creating `home` and rotating the ledger when due. Lines of concurrent appenders never
/// interleave. A link, a FIFO, a socket or a device standing under the ledger's name loses its
/// name to a fresh file that takes the line; a directory there, or any other failure, loses the
/// line. Each is logged at ERROR once per ledger and kind of failure.
void append_line(const std::filesystem::path& home, const std::filesystem::path& path,
                 std::string_view line, std::uint64_t limit);

/// The most of a ledger with rotation limit `limit` that is read. Between rotations a ledger
/// holds its limit and the line that crossed it; twice the limit was not reached by appends.
constexpr std::uint64_t read_cap(std::uint64_t limit) { return 2 * limit; }

/// The whole ledger file of rotation limit `limit`; empty when it is missing or unreadable. Only
/// a regular file of at most read_cap(limit) is read: a link (the ledgers are created and renamed
/// here, never linked), a FIFO, a device, a directory or a larger file reads as unreadable, at
/// once. The next append rotates an oversized ledger out of the way; until then the first read
/// of it logs one WARN naming it.
std::string read_whole(const std::filesystem::path& path, std::uint64_t limit);

/// The lines of a ledger file's text: split at each newline with one carriage return before it
/// dropped; a last line without a newline counts. Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace ledger
}  // namespace merovane::core::incident
