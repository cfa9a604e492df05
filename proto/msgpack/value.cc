/*
 * Builds scalar and text values, checks and repairs UTF-8, and words the errors that the record
 * readers return. A type error passes the offending value through `describe`, which renders
 * numbers and texts with the local helpers, and then adds what was expected. One sequence decoder
 * serves both the strict UTF-8 check and the lossy conversion, so they agree on what is valid.
 */
#include "proto/msgpack/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace merovane::proto::msgpack {

namespace {

// A float as the reading errors show it: the shortest digits that read back to the same double,
// in plain notation without an exponent, with ".0" added to a whole number ("2.0", "1e20" as
// "100000000000000000000.0"); "NaN", "inf" and "-inf" for the others.
std::string float_text(double value) {
  // NaN and the infinities must leave first: their text has no exponent part to split at below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that round-trip. A double needs at
  // most 24 characters this way, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  // The exponent comes as "+20" or "-05", which atoi accepts. The copy supplies the terminating
  // NUL that the view lacks.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // 0.0015 is "1.5e-03": digits "15" and exponent -3 give two zeros after "0.", then the digits.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // `point` counts the digits before the decimal point. 1234.5 has digits "12345" and point 4, so
  // it is split; 1200 has digits "12" and point 4, so two zeros and ".0" follow.
  auto point = static_cast<std::size_t>(exponent) + 1;
  if (point >= digits.size()) {
    out += digits;
    out.append(point - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

// A text between double quotes with the escapes of a debug display: quote, backslash, tab,
// carriage return, line feed, NUL, and other control characters as \u{hex}.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the `c < 0x20` test,
    // breaking UTF-8 text into escapes.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Length of the valid UTF-8 sequence starting at `p`, or 0 with `bad` set to the number of bytes
// that form the longest invalid prefix (at least 1).
std::size_t utf8_sequence(const unsigned char* p, std::size_t left, std::size_t& bad) {
  // Needs at least one byte at `p`. `lo` and `hi` bound the second byte only; later ones may be
  // anything from 0x80 to 0xbf.
  unsigned char b0 = p[0];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    // The tighter bounds refuse overlong forms after 0xe0 and 0xf0, surrogates after 0xed, and
    // code points above U+10FFFF after 0xf4.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    unsigned char lower = k == 1 ? lo : 0x80;
    unsigned char upper = k == 1 ? hi : 0xbf;
    if (k >= left || p[k] < lower || p[k] > upper) {
      // The k bytes before the failure fitted, and the failing byte may start a new sequence. For
      // e2 82 41, `bad` is 2 and decoding resumes at 41, the letter A.
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(p, left, bad);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t bad = 0;
    std::size_t n = utf8_sequence(p, left, bad);
    if (n == 0) {
      // U+FFFD in UTF-8, once per invalid prefix, so e2 82 41 becomes one mark and "A". `bad` is
      // at least 1, so the loop always advances.
      out += "\xef\xbf\xbd";
      n = bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
    left -= n;
  }
  return out;
}

Value Value::of_uint(std::uint64_t v, std::uint8_t width) {
  Value out;
  out.kind = Kind::uint;
  out.u = v;
  out.width = width;
  return out;
}

Value Value::of_sint(std::int64_t v, std::uint8_t width) {
  Value out;
  out.kind = Kind::sint;
  out.i = v;
  out.width = width;
  return out;
}

Value Value::of_str(std::string_view text) {
  Value out;
  out.kind = Kind::str;
  // Only refers to `text`, whose characters must outlive the Value.
  out.bytes = text;
  return out;
}

Value Value::of_bool(bool b) {
  Value out;
  out.kind = Kind::boolean;
  out.flag = b;
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::nil: return "unit value";
    case Kind::boolean: return fmt::format("boolean `{}`", value.flag);
    case Kind::uint: return fmt::format("integer `{}`", value.u);
    case Kind::sint: return fmt::format("integer `{}`", value.i);
    case Kind::f32:
    // Both widths are shown with a double's digits, so the f32 nearest to 0.1 reads
    // 0.10000000149011612.
    case Kind::f64: return fmt::format("floating point `{}`", float_text(value.f));
    case Kind::str: return "string " + quoted(value.bytes);
    case Kind::bin: return "byte array";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
    case Kind::ext: return "newtype struct";
  }
  return "unit value";
}

ReadError invalid_type(const Value& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected)};
}

// Takes wording that is ready to print, where `invalid_type` describes the value itself.
ReadError invalid_value(std::string_view what, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", what, expected)};
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}

ReadError missing_field(std::string_view name) { return {fmt::format("missing field `{}`", name)}; }

ReadError duplicate_field(std::string_view name) {
  return {fmt::format("duplicate field `{}`", name)};
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> allowed) {
  std::string expected;
  if (allowed.empty()) {
    expected = "there are no variants";
  } else if (allowed.size() == 1) {
    expected = fmt::format("`{}`", allowed[0]);
  } else if (allowed.size() == 2) {
    expected = fmt::format("`{}` or `{}`", allowed[0], allowed[1]);
  } else {
    expected = "one of ";
    for (std::size_t k = 0; k < allowed.size(); ++k) {
      if (k > 0) expected += ", ";
      expected += fmt::format("`{}`", allowed[k]);
    }
  }
  // The name comes from input and may be a bin with arbitrary bytes, so it is made valid UTF-8
  // before it enters the message.
  return {fmt::format("unknown variant `{}`, expected {}", lossy_utf8(found), expected)};
}

std::string elements_in_sequence(std::size_t n) {
  // Zero takes the plural. A pair read from three elements reports "invalid length 3, expected 2
  // elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace merovane::proto::msgpack
