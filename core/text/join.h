#pragma once
// Words put back together into one line of text.

#include <string>
#include <string_view>
#include <vector>

namespace merovane::core::text {

/// `parts` with `sep` between each two.
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace merovane::core::text
