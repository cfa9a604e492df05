#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace merovane::agent::util {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace merovane::agent::util
