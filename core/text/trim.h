#pragma once
// Trimming the ASCII white space that hand-edited files and command output put around words.

#include <string_view>

namespace merovane::core::text {

/// Space, tab, carriage return, line feed, form feed and vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";

/// `s` without leading and trailing ASCII white space.
inline std::string_view trim_ascii_space(std::string_view s) {
  const auto b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kAsciiSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace merovane::core::text
