#pragma once
// The error texts of every file reader (TOML and JSON alike), so that a misspelt key, a missing
// key or a value of the wrong kind reads the same in every file:
//
//   read::unknown_field("modes", {"mode", "shell_shim", "json_output"})
//     -> "unknown field `modes`, expected one of `mode`, `shell_shim`, `json_output`"
//   read::missing_field("schema")                       -> "missing field `schema`"
//   read::invalid_type(read::unexpected_str("1"), "u32") -> "invalid type: string \"1\", expected u32"
//   read::invalid_value(read::unexpected_signed(-1), "u32")
//                                                       -> "invalid value: integer `-1`, expected u32"
//   read::invalid_length(1, "a tuple of size 2")        -> "invalid length 1, expected a tuple of size 2"
//   read::unknown_variant("Share", {"auto", "share", "strict", "ignore"})
//
// Expected-kind phrases in use: "a string", "a boolean", "u16", "u32", "u64", "a sequence",
// "struct <Name>", "struct <Name> with <n> elements", "a tuple of size 2".
// Unexpected-value phrases: unexpected_* below, plus "sequence" (an array), "map" (a table or
// object) and, for JSON, "null".

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::core::read {

/// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_list(std::span<const std::string_view> names);

/// "unknown field `{key}`, expected {list}" ("there are no fields" for a record without keys).
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_field(std::string_view key, std::initializer_list<std::string_view> fields);
/// "unknown variant `{name}`, expected {list}".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string unknown_variant(std::string_view name,
                            std::initializer_list<std::string_view> variants);
/// "missing field `{key}`"
std::string missing_field(std::string_view key);
/// "duplicate field `{key}`"
std::string duplicate_field(std::string_view key);
/// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
/// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
/// "invalid length {n}, expected {expected}"
std::string invalid_length(std::size_t n, std::string_view expected);

/// `string "text"` (the text in its quoted, escaped form).
std::string unexpected_str(std::string_view text);
/// "integer `-3`"
std::string unexpected_signed(std::int64_t v);
/// "integer `7`"
std::string unexpected_unsigned(std::uint64_t v);
/// "floating point `1.0`" (always with a decimal point when finite).
std::string unexpected_float(double v);
/// "boolean `true`"
std::string unexpected_bool(bool v);

/// A text in double quotes with \" \\ \n \r \t \0 and \u{..} escapes for other control characters.
std::string quoted(std::string_view text);
/// Keys as the error texts and log lines list them: `["a", "b"]`, each one `quoted`.
std::string quoted_list(const std::vector<std::string>& keys);
/// A float the way the error texts show it: positional notation, never an exponent, ".0" added
/// to whole numbers; "NaN", "inf", "-inf".
std::string float_text(double v);

}  // namespace merovane::core::read
