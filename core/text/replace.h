#pragma once
// Filling the placeholders of a template text.

#include <string>
#include <string_view>

namespace merovane::core::text {

/// `text` with every occurrence of `token` replaced by `with`, left to right, never looking
/// inside what was put in; `text` unchanged when `token` is empty.
inline std::string replace_all(std::string_view text, std::string_view token,
                               std::string_view with) {
  if (token.empty()) return std::string(text);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(token, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + token.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace merovane::core::text
