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

/// Whether `cp` is Unicode white space (the White_Space property: the ASCII ones, U+0085,
/// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t cp);

/// `s` without the Unicode white space at both ends. Ill-formed bytes are text like any other:
/// they are never trimmed and the trim stops at them.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace merovane::core::text
