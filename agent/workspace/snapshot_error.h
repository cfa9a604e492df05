#pragma once
// The refusals of a workspace snapshot, each with the full sentence the client shows.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace merovane::agent::workspace {

/// The untracked payload budget of one sync, 512 MiB.
inline constexpr std::uint64_t kPayloadBudget = 536'870'912;
/// The size limit of one untracked file in a capture, 1 GiB.
inline constexpr std::uint64_t kCaptureFileLimit = 1'073'741'824;

struct SnapshotError {
  enum class Kind {
    git,              ///< command, stderr
    payload_guard,    ///< size, limit, path
    tracked_secret,   ///< path
    return_path,      ///< path, reason
    unsupported_shape,///< kind, path
    shallow_clone,    ///< kind
    payload_census,   ///< total, biggest
    io,               ///< the system's error text in `detail`
  };
  Kind kind = Kind::io;
  std::string command;  ///< git: the arguments joined by spaces
  std::string detail;   ///< git: stderr; io: the error; return_path: the reason;
                        ///< unsupported_shape / shallow_clone: the kind
  std::string path;
  std::uint64_t size = 0;   ///< payload_guard: the file's size; payload_census: the total
  std::uint64_t limit = 0;  ///< payload_guard
  std::vector<std::pair<std::string, std::uint64_t>> biggest;  ///< payload_census

  /// The exact text shown to the client.
  std::string text() const;

  static SnapshotError git(std::string command, std::string stderr_text);
  static SnapshotError io(std::string error);
  static SnapshotError return_path(std::string path, std::string reason);
};

}  // namespace merovane::agent::workspace
