#pragma once
// A length of time as a person types it at a verb: "90s", "30m", "2h", "7d".

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text/trim.h"

namespace merovane::core::text {

/// After trimming surrounding ASCII white space: ASCII digits and one lower-case unit of s, m, h
/// or d, in seconds. None for anything else (a sign, a fraction, a blank inside, two units), and
/// when the seconds pass 64 bits.
inline std::optional<std::uint64_t> parse_duration(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.size() < 2) return std::nullopt;
  std::uint64_t factor = 0;
  switch (text.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  std::uint64_t seconds = 0;
  if (__builtin_mul_overflow(n, factor, &seconds)) return std::nullopt;
  return seconds;
}

/// The latest end a length of time may give, in Unix seconds: the last second of the year 9999.
/// Every reader of a stored end takes it (a signed 64-bit time, a calendar date of four
/// digits); a later one would be stored as a number no reader shows as the date it is.
inline constexpr std::uint64_t kLatestEndTs = 253'402'300'799;

/// `now` plus `seconds`; none when that passes kLatestEndTs.
inline std::optional<std::uint64_t> end_after(std::uint64_t now, std::uint64_t seconds) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(now, seconds, &end) || end > kLatestEndTs) return std::nullopt;
  return end;
}

}  // namespace merovane::core::text
