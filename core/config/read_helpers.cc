/*
 * Builds the wording of reader errors from small parts. The unexpected_* functions describe the
 * value found, and their result is passed as the first argument of invalid_type or invalid_value.
 * Field and variant errors share expected_list for the names allowed. Strings go through quoted
 * and floats through float_text, so values look alike in every message. All functions are
 * stateless and return owned strings.
 */
#include "core/config/read_helpers.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace merovane::core::read {

// An empty list would give a bare "one of ", so unknown_field and unknown_variant handle that case
// before calling.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(fields));
}

std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields) {
  // The span borrows the list's array, which outlives this call; the returned string keeps no
  // reference to it.
  return unknown_field(key, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, expected_list(variants));
}

std::string unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> variants) {
  return unknown_variant(name, std::span<const std::string_view>(variants.begin(), variants.size()));
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are taken unsigned so that those of 0x80 and above do not compare as negative and land
  // in the control-character branch; UTF-8 sequences pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += read::quoted(keys[i]);
  }
  out += ']';
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);  // shortest text that reads back, maybe with an exponent
  std::size_t e = s.find('e');
  if (e != std::string::npos) {
    // stoi accepts the sign and leading zeros of the exponent: "+20" gives 20 and "-07" gives -7.
    int exp = std::stoi(s.substr(e + 1));
    std::string mantissa = s.substr(0, e);
    std::string sign;
    // The sign is set aside so that int_len counts digits only and padding zeros go after the
    // minus.
    if (!mantissa.empty() && mantissa[0] == '-') {
      sign = "-";
      mantissa.erase(0, 1);
    }
    std::size_t dot = mantissa.find('.');
    int int_len = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
    std::string digits;
    for (char c : mantissa) {
      if (c != '.') digits += c;
    }
    // The place of the decimal point, counted from the start of digits. For 1.5e+20, digits is
    // "15" and point is 1 + 20 = 21, so 19 zeros follow. For 2.5e-07, digits is "25" and point is
    // 1 - 7 = -6, so "0." and six zeros precede, giving 0.00000025.
    int point = int_len + exp;
    if (point <= 0) {
      s = sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
      s = sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      s = sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
    }
  }
  // Whole numbers have no point yet, whether fmt wrote them plainly or the expansion above did: 3
  // becomes 3.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string unexpected_str(std::string_view text) { return "string " + quoted(text); }
std::string unexpected_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
// Going through float_text keeps a float such as 1.0 distinct from the integer 1 in the message.
std::string unexpected_float(double v) { return fmt::format("floating point `{}`", float_text(v)); }
std::string unexpected_bool(bool v) { return fmt::format("boolean `{}`", v ? "true" : "false"); }

}  // namespace merovane::core::read
