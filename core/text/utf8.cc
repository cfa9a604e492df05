#include "core/text/utf8.h"

namespace merovane::core::text {

namespace {

// Looks at the sequence starting at `bytes[0]`: its length when it is well-formed, else 0, with
// `valid_prefix` set to the length of its maximal ill-formed subpart (at least 1).
std::size_t decode_length(std::string_view bytes, std::size_t& valid_prefix) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = b(0);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= bytes.size()) return 0;
    if (b(i) < (i == 1 ? lo : 0x80) || b(i) > (i == 1 ? hi : 0xBF)) return 0;
    valid_prefix = i + 1;
  }
  return len;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  std::size_t unused;
  return decode_length(bytes, unused);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad;
    const std::size_t n = decode_length(bytes, bad);
    if (n != 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

namespace {

// The code point of the well-formed sequence of `n` bytes at `s[0]`.
char32_t code_point(std::string_view s, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 1) return b0;
  char32_t cp = b0 & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
  return cp;
}

// Whether a well-formed white-space sequence starts at `s[0]`; its length in `n`.
bool space_at(std::string_view s, std::size_t& n) {
  n = utf8_sequence_length(s);
  return n != 0 && is_unicode_space(code_point(s, n));
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  std::size_t n = 0;
  while (start < s.size() && space_at(s.substr(start), n)) start += n;
  std::size_t end = s.size();
  while (end > start) {
    // The last sequence begins at most three continuation bytes before the end.
    std::size_t back = end - 1;
    while (back > start && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xc0) == 0x80) {
      --back;
    }
    if (!space_at(s.substr(back, end - back), n) || n != end - back) break;
    end = back;
  }
  return s.substr(start, end - start);
}

}  // namespace merovane::core::text
