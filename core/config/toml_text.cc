/*
 * Turns text into a quoted TOML basic string in one pass over its bytes.
 */
#include "core/config/toml_text.h"

#include <fmt/format.h>

namespace merovane::core::config {

void append_toml_string(std::string& out, std::string_view text) {
  out += '"';
  // Taken as unsigned, since bytes from 0x80 up could otherwise be negative and count as control
  // characters; this way UTF-8 text passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string toml_string(std::string_view text) {
  std::string out;
  append_toml_string(out, text);
  return out;
}

}  // namespace merovane::core::config
