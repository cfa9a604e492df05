#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/error.h"

namespace merovane::agent::serve {

/// The content of `worker_runtime.json`, from which machine-local tools learn without connecting
/// that a daemon serves and what it does.
struct WorkerRuntimeSnapshot {
  bool claimable = false;
  bool degraded = false;
  std::vector<std::string> fabric_json;  ///< each fabric entry's JSON form, in state order
  std::uint32_t jobs_running = 0;
  std::string presence;  ///< "Attentive", "Passive" or "Absent"
  std::vector<std::string> reasons;
  std::uint64_t ts = 0;
  std::string version;
  std::optional<std::string> veto;
};

/// Compact JSON, keys in byte order, no final newline.
std::string snapshot_json(const WorkerRuntimeSnapshot& snapshot);

/// Replaces `path` with `text` (owner-only) through `write_file_atomic`, so readers see either
/// the previous snapshot or the new one whole. Failures are ignored: the next tick tries again.
core::sys::SysResult<void> write_runtime_snapshot(const std::filesystem::path& path,
                                                  std::string_view text);

}  // namespace merovane::agent::serve
