#include "core/text/escape.h"

#include <fmt/format.h>

#include "core/text/utf8.h"

namespace merovane::core::text {
namespace {

/// The code point of the well-formed sequence of `n` bytes at the start of `s`.
char32_t decode_sequence(std::string_view s, std::size_t n) {
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

bool is_hidden_control(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp < 0xAD) return false;  // the common case of plain text, before any range below
  // Every format character (each invisible, many of them turning text around or joining and
  // splitting what a reader sees as one name), the line and paragraph separators, the fillers
  // that draw as nothing (the Hangul fillers, the Khmer inherent vowels, the blank Braille
  // pattern, the null notehead), and what draws as nothing beside a letter: the variation
  // selectors (U+FE00-FE0F, the Mongolian U+180B-180D and U+180F, and the supplement's, with the
  // rest of the tag block's unassigned points, U+E0000-E0FFF) and the unassigned U+FFF0-FFF8.
  // Sorted by first code point.
  struct Range {
    char32_t first;
    char32_t last;
  };
  static constexpr Range kHidden[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x2800, 0x2800},
      {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D159, 0x1D159}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const Range& r : kHidden) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

bool shows_as_is(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0 || is_hidden_control(decode_sequence(text, n))) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string escape_controls(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = decode_sequence(text, n);
    if (cp == '\0') {
      out += "\\0";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_hidden_control(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else if (quote && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.data(), n);
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    for (char c : escape_controls(name)) {
      if (c == ',') {
        out += "\\u{2c}";
      } else {
        out += c;
      }
    }
  }
  return out;
}

}  // namespace merovane::core::text
