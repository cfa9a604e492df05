#pragma once
// Finding build tools that a coding agent started directly, outside the job shim, in a listing of
// the machine's processes.
//
//   auto rows = session::list_processes();                  // proc_listing.h (Linux /proc)
//   for (const Bypass& b : session::bypass_candidates(*rows, shims, tools)) { ... }
//
// A candidate is a process whose program's base name is one of the tools, whose program does not
// lie in the shims directory, and that has a process named "claude" or "codex" among its first 16
// ancestors. Whether the shim started it after all (its environment holds the marker) is the
// caller's check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::core::session {

/// One process of the listing.
struct ProcRow {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string comm;  ///< the executable's name, or its path where the listing shows one
  std::string args;  ///< the command line, its words joined by single spaces
  /// The command line's words when the listing knew them exactly (/proc); empty when only the
  /// joined text is known (`ps`), and then `args` is split at white space. Exact words keep a
  /// program path with spaces in one piece.
  std::vector<std::string> argv;
  bool operator==(const ProcRow&) const = default;
};

/// A build tool run under a coding agent.
struct Bypass {
  std::string tool;   ///< the program's base name
  std::string agent;  ///< "claude" or "codex"
  std::optional<std::string> subcommand;  ///< first later word not starting with "+" or "-"
  std::uint32_t pid = 0;
  bool operator==(const Bypass&) const = default;
};

/// Rows of `ps -axo pid=,ppid=,comm=,args=` text, in line order: words split at runs of white
/// space; pid and ppid decimal u32 (an optional leading "+"); the third word is comm, the rest
/// joined by single spaces is args. Lines with fewer than three words or bad numbers are skipped.
/// A name holding a space shifts the words of its line: listings that can, build rows directly.
std::vector<ProcRow> parse_ps(std::string_view text);

/// The candidates among `rows`, in row order. `shims_dir` loses its trailing slashes and is
/// matched as a plain text prefix of the program's path (the first word when absolute, else
/// comm). A pid listed twice: the later row is the one ancestors resolve to.
std::vector<Bypass> bypass_candidates(std::span<const ProcRow> rows, std::string_view shims_dir,
                                      std::span<const std::string> tools);

}  // namespace merovane::core::session
