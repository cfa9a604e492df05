#pragma once
// One MessagePack value held whole (the "buffered value" every record reader works on), and the
// reading errors with their fixed texts.
//
// A Value keeps what later rules look at: an integer's encoding width (8 bits for a fixint or an
// 8-bit form, then 16, 32, 64), whether it came as signed or unsigned, str and bin apart. Texts,
// byte strings and ext data refer into the bytes the value was read from, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::proto::msgpack {

enum class Kind : std::uint8_t {
  nil,
  boolean,
  uint,  // positive fixint, uint 8/16/32/64
  sint,  // negative fixint, int 8/16/32/64 (whatever the sign of the value)
  f32,
  f64,
  str,  // valid UTF-8 only: a str holding other bytes reads as bin
  bin,
  array,
  map,
  ext,
};

struct Value {
  Kind kind = Kind::nil;
  /// Bits of an integer's encoding: 8 for a fixint or an 8-bit form, else 16, 32 or 64. A number
  /// read from JSON has width 0, which no identifier rule accepts.
  std::uint8_t width = 0;
  std::int8_t ext_type = 0;
  bool flag = false;         // boolean
  std::uint64_t u = 0;       // uint
  std::int64_t i = 0;        // sint
  double f = 0;              // f32 (widened) and f64
  std::string_view bytes;    // str, bin, ext data
  /// The declared element (array) or entry (map) count.
  std::uint32_t length = 0;
  /// Array: the elements. Map: keys and values interleaved (key 0, value 0, key 1, ...). Empty for
  /// a container read by `Reader::read_header`.
  std::vector<Value> items;

  bool is_nil() const { return kind == Kind::nil; }
  bool is_text() const { return kind == Kind::str; }
  /// Elements of an array, entries of a map.
  std::size_t size() const { return kind == Kind::map ? items.size() / 2 : items.size(); }
  const Value& key(std::size_t entry) const { return items[2 * entry]; }
  const Value& val(std::size_t entry) const { return items[2 * entry + 1]; }

  static Value of_uint(std::uint64_t v, std::uint8_t width = 64);
  static Value of_sint(std::int64_t v, std::uint8_t width = 64);
  static Value of_str(std::string_view text);
  static Value of_bool(bool b);
};

/// What a reading error says of the value found: "unit value", "boolean `true`", "integer `5`",
/// "floating point `2.0`", string "text", "byte array", "sequence", "map", "newtype struct".
std::string describe(const Value& value);

/// A reading failure; `text` is the complete message ("missing field `max`").
struct ReadError {
  std::string text;
  bool operator==(const ReadError&) const = default;
};

template <class T>
using Result = tl::expected<T, ReadError>;
using Status = tl::expected<void, ReadError>;

/// "invalid type: {what}, expected {expected}"
ReadError invalid_type(const Value& found, std::string_view expected);
/// "invalid value: {what}, expected {expected}"
ReadError invalid_value(std::string_view what, std::string_view expected);
/// "invalid length {n}, expected {expected}"
ReadError invalid_length(std::size_t n, std::string_view expected);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
/// "unknown variant `{found}`, expected {the names}": one name in backquotes; two joined by " or ";
/// more as "one of `a`, `b`, `c`". Bytes that are not UTF-8 are shown with U+FFFD.
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> allowed);
/// "{n} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

/// The text of bytes with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_utf8(std::string_view bytes);

}  // namespace merovane::proto::msgpack
