#pragma once
// Reading TOML values into records with the shared error texts (core/config/read_helpers.h).
// Internal to the file readers: it pulls in toml++, so include it from .cc files only.
//
// Rules every record follows: keys are matched exactly and taken in the byte order of their
// names; a key outside the record's declared set fails the read; absent keys take their defaults
// unless required; a record may also be written as an array of its values in declaration order.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include "core/config/read_helpers.h"

namespace merovane::core::config::tomlread {

/// A read failure: the message and where in the document it points.
struct Error {
  std::string message;
  toml::source_position pos{1, 1};
};
using Result = tl::expected<void, Error>;

/// The error at `node` (its position, or line 1 column 1 when it has none).
tl::unexpected<Error> fail_at(const toml::node& node, std::string message);
/// How an unexpected value is named in invalid-type texts: `string "x"`, "integer `1`",
/// "floating point `1.0`", "boolean `true`", "sequence" (array), "map" (table or date-time).
std::string unexpected(const toml::node& node);

Result read_string(const toml::node& node, std::string& out);
Result read_bool(const toml::node& node, bool& out);
/// A TOML integer from 0 to `max`; `type_name` ("u16", "u32", "u64") names it in errors.
Result read_unsigned(const toml::node& node, std::uint64_t& out, std::uint64_t max,
                     std::string_view type_name);
Result read_string_list(const toml::node& node, std::vector<std::string>& out);

template <class T>
Result read_uint(const toml::node& node, T& out, std::string_view type_name) {
  std::uint64_t v = 0;
  auto r = read_unsigned(node, v, std::numeric_limits<T>::max(), type_name);
  if (r) out = static_cast<T>(v);
  return r;
}

/// One declared key of a record.
struct FieldSpec {
  std::string_view name;
  std::function<Result(const toml::node&)> read;
  bool required = false;  ///< absent: "missing field"
};

/// What a record does with a key it does not declare.
enum class UnknownKeys : std::uint8_t { kRefuse, kSkip };

/// Reads a record: from a table (unknown keys refused, keys in byte order, required keys checked
/// after all present keys) or from an array by position (the first `seq_required` elements must
/// be there, later ones default, extra ones are ignored). `name` is the record's type name, used
/// as "struct {name}" in texts.
Result read_struct(const toml::node& node, std::string_view name,
                   std::span<const FieldSpec> fields, std::size_t seq_required = 0,
                   UnknownKeys unknown = UnknownKeys::kRefuse);

/// Reads a choice without data: its name as a string, or a table of one key naming it whose
/// value is an empty table or array. `out` gets the index into `variants`.
Result read_unit_enum(const toml::node& node, std::span<const std::string_view> variants,
                      std::size_t& out);

/// Parses a whole document. A syntax error is returned at its position (an integer beyond 64 bits
/// as "integer number overflowed").
tl::expected<toml::table, Error> parse_document(std::string_view text);

/// The reader's message with the document attached: "TOML parse error at line L, column C",
/// the line itself with a caret under the column, then the message.
std::string render(std::string_view document, const Error& error);

}  // namespace merovane::core::config::tomlread
