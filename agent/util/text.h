#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace merovane::agent::util {

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

/// An unsigned 64-bit decimal with one optional leading "+", digits only; none on anything else
/// (empty, a lone sign, "-", a suffix, overflow).
std::optional<std::uint64_t> parse_u64_plus(std::string_view s);

}  // namespace merovane::agent::util
