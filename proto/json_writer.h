#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::proto {

/// Appends `text` as a JSON string: the quotation mark, the backslash and every character below
/// 0x20 are escaped (\b \t \n \f \r, else \u00 and two lower-case hex digits); everything else,
/// non-ASCII included, is copied unchanged.
void append_json_string(std::string& out, std::string_view text);

/// The JSON text of a double: the shortest decimal that reads back to the same value, plain with
/// at least one digit after the point for magnitudes in [1e-5, 1e16) ("1.0", "0.1", "0.0"),
/// otherwise as mantissa, "e", explicit sign and exponent ("1e-6", "1.5e+16"); non-finite values
/// are "null".
std::string json_f64(double value);

/// A compact JSON writer (no whitespace between tokens) that keeps keys in the order written.
/// Every producer of byte-exact JSON (UI frames, ledgers, state files) writes through it.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  /// Writes a member name; the next value call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool flag);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& value(T number) {
    if constexpr (std::is_signed_v<T>) {
      return signed_value(static_cast<std::int64_t>(number));
    } else {
      return unsigned_value(static_cast<std::uint64_t>(number));
    }
  }
  JsonWriter& value(double number);
  JsonWriter& null();
  /// Writes `text` (already valid JSON) as one value.
  JsonWriter& raw(std::string_view json);

  /// An absent optional value is written as null.
  template <class T>
  JsonWriter& value(const std::optional<T>& maybe) {
    if (!maybe) return null();
    return value(*maybe);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonWriter& signed_value(std::int64_t number);
  JsonWriter& unsigned_value(std::uint64_t number);
  void before_value();

  std::string out_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace merovane::proto
