#pragma once

#include <string>
#include <string_view>

namespace merovane::core::text {

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
/// U+10FFFF). Environment values and file contents arrive as raw bytes; callers that must only
/// take text use this to tell the two apart.
bool is_valid_utf8(std::string_view bytes);

/// Length of the well-formed UTF-8 sequence starting at `bytes[0]`, or 0 when the bytes there do
/// not begin one (`bytes` must not be empty).
std::size_t utf8_sequence_length(std::string_view bytes);

/// `bytes` as UTF-8 text: well-formed sequences are kept, and each maximal ill-formed subpart
/// (the longest start of a sequence that could still have become well-formed, else one byte) is
/// replaced by one U+FFFD. Program output, ssh's words and file contents are read so.
std::string utf8_lossy(std::string_view bytes);

}  // namespace merovane::core::text
