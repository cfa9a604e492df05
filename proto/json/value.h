#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::proto::json {

struct Member;

/// One JSON value exactly as a file held it: object members in file order with repeated keys
/// kept (so a reader can refuse them or let the last one win), numbers in the kind their text had
/// (so a reader can refuse a sign, a fraction or an exponent) and a non-integer number's own text
/// (so writing it back loses nothing).
struct Value {
  enum class Kind : std::uint8_t {
    kNull,
    kBool,
    kString,
    kUnsigned,  ///< an integer written without sign that fits 64 bits
    kNegative,  ///< an integer written with a minus sign that fits 64 bits ("-0" included)
    kFloat,     ///< any other number: a fraction, an exponent or an integer out of range
    kArray,
    kObject,
  };

  Kind kind = Kind::kNull;
  bool flag = false;              ///< kBool
  std::uint64_t unsigned_number = 0;  ///< kUnsigned
  std::int64_t negative_number = 0;   ///< kNegative
  std::string text;               ///< kString: the decoded text; kFloat: the number as written
  std::vector<Value> items;       ///< kArray
  std::vector<Member> members;    ///< kObject, in file order, repeated keys kept

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }

  /// How the value is named in reading errors, e.g. "string \"x\"", "integer `5`", "map".
  std::string describe() const;

  static Value null_value();
  static Value boolean(bool flag);
  static Value string(std::string text);
  static Value number(std::uint64_t number);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);
};

struct Member {
  std::string key;
  Value value;
};

inline Value Value::null_value() { return Value{}; }

struct ParseOptions {
  /// Containers nested deeper than this make the text unreadable (the tree is walked recursively).
  std::size_t max_depth = 128;
};

/// Parses `text` as exactly one JSON value: whitespace may surround it, anything else after it is
/// an error, and strings must be well-formed UTF-8. The error is a one-line reason.
tl::expected<Value, std::string> parse(std::string_view text, const ParseOptions& options = {});

/// Appends the compact form (no whitespace between tokens; strings escaped as
/// proto::append_json_string does; numbers as read).
void write_compact(std::string& out, const Value& value);

/// Appends the indented form: one member or element per line, two spaces per level starting at
/// `depth`, ": " between key and value, "{}" and "[]" for empty containers, no final newline.
void write_pretty(std::string& out, const Value& value, int depth = 0);

}  // namespace merovane::proto::json
