#pragma once

#include <string_view>

#include "core/text/utf8.h"

namespace merovane::agent::util {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) { return core::text::is_valid_utf8(s); }

}  // namespace merovane::agent::util
