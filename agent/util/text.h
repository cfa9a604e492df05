#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/fs/remove_tree.h"
#include "core/text/utf8.h"

namespace merovane::agent::util {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) { return core::text::is_valid_utf8(s); }

/// One plain file name that stays inside the directory it is joined to: not empty, not "." or
/// "..", without "/" and without a NUL byte.
inline bool plain_file_name(std::string_view s) { return core::fs::is_plain_name(s); }

/// `parts` with `sep` between each two.
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace merovane::agent::util
