#pragma once
// Sets one key of one top-level table in the text of config.toml and keeps everything else of
// the file byte for byte: comments, blank lines, key order, quoting, line ends.
//
//   auto edited = config::set_knob(text, "capacity", "slots", config::KnobValue{std::int64_t{4}});
//   if (!edited) return fail(edited.error());   // kNotATable: `capacity = { slots = 2 }`
//   write(*edited);
//
// The TOML reader drops comments, so the editor never renders a document: it only locates
// where things are (the reader's source positions) and splices bytes in:
//   - a present key (under `[s]`, or written `s.k = ...` at the top level) gets its value's
//     bytes replaced, nothing else on the line changes;
//   - an absent key gets a line `k = v` (`s.k = v` when the table is written with dotted keys)
//     after the line of the table's last value, or after its header when it has none;
//   - an absent table (or one that only exists because of `[s.sub]` headers) is appended as
//     "\n[s]\nk = v\n";
//   - an inline table, an array or a plain value in the table's place is refused;
//   - new lines use the file's own line end (CRLF when its first line ends so).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace merovane::core::config {

/// A value the editor writes: an integer, a boolean or a string (written as a basic string).
using KnobValue = std::variant<std::int64_t, bool, std::string>;

/// Why an edit was not made.
struct KnobEditError {
  enum class Kind : std::uint8_t {
    kUnparsable,  ///< the text is not TOML (or the edit would not read back as the value)
    kNotATable,   ///< the section's name holds a plain value, an inline table or an array
    kNotAValue,   ///< the key names a table or an array of tables, which a knob never is
  };
  Kind kind = Kind::kUnparsable;
  /// kUnparsable: the reader's message with the offending line; otherwise empty.
  std::string message;
};

/// The text of `value` as it is written after "key = ".
std::string knob_value_text(const KnobValue& value);

/// `text` with key `key` of the top-level table `section` set to `value`. Never touches any other
/// byte of the text than those described above.
tl::expected<std::string, KnobEditError> set_knob(std::string_view text, std::string_view section,
                                                  std::string_view key, const KnobValue& value);

}  // namespace merovane::core::config
