#pragma once

#include <chrono>
#include <cstdint>

namespace merovane::core::state {

/// Whole seconds from the Unix epoch to `at`, truncated; 0 for any time before the epoch.
inline std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

/// Whole milliseconds from the Unix epoch to `at`, truncated; 0 for any time before the epoch.
inline std::uint64_t unix_ms(std::chrono::system_clock::time_point at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

/// The current time in whole Unix milliseconds, 0 when the clock reads before 1970: the unit of
/// every time a job, a heartbeat or a probe carries.
inline std::uint64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

/// The current time in whole Unix seconds, 0 when the clock reads before 1970: the unit of every
/// time stored in state.json, runtime.json and the ledgers.
inline std::uint64_t now_ts() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace merovane::core::state

namespace merovane::core::incident {

/// The same clock as state::now_ts; the ledgers stamp their records with it.
using state::now_ts;

}  // namespace merovane::core::incident
