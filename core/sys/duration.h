#pragma once
// Durations that arrive as unsigned counts from peers and the environment. Converted as they
// are, a huge count wraps into a negative std::chrono value (or overflows once added to now()),
// and "wait for ever" becomes no wait at all. These saturate at about a century instead, a span
// every caller can still add to the current time.

#include <chrono>
#include <cstdint>

namespace merovane::core::sys {

/// The longest wait any conversion below gives: 100 years.
inline constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

/// `ms` milliseconds, at most kLongestWaitMs.
constexpr std::chrono::milliseconds saturating_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(ms < kLongestWaitMs ? ms : kLongestWaitMs));
}

/// `s` seconds, at most kLongestWaitMs.
constexpr std::chrono::milliseconds saturating_s(std::uint64_t s) {
  return s >= kLongestWaitMs / 1000 ? saturating_ms(kLongestWaitMs) : saturating_ms(s * 1000);
}

}  // namespace merovane::core::sys
