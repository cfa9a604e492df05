#pragma once
// The two line formats of the log output, as pure functions over one record, so that their exact
// bytes can be tested.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace merovane::core::telemetry {

using FieldList = std::vector<std::pair<std::string, Value>>;

/// A span as the formatters see it.
struct SpanInfo {
  std::string name;
  FieldList fields;
};

/// One record ready to be written.
struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::optional<std::string> message;
  FieldList fields;                     ///< every field but the message, in recording order
  std::vector<const SpanInfo*> spans;   ///< enclosing spans, outermost first
};

/// Gathers the fields of one record: a text or formatted field named "message" becomes the
/// message, every other field is kept in order.
class FieldCollector {
 public:
  void record(std::string_view name, Value value);
  FieldList fields;
  std::optional<std::string> message;
};

/// The styled text line (with its newline), time in local time "%H:%M:%S.mmm".
std::string format_text_line(const Record& record, std::chrono::system_clock::time_point now);
/// `line` without its ANSI styles: the plain text line, for a stream that is not a terminal.
std::string strip_styling(std::string_view line);
/// The JSON line (with its newline), time in UTC RFC 3339 with microseconds. No key repeats: a
/// field named like one of the line's own keys, or like an earlier field, is written as
/// "field.<name>".
std::string format_json_line(const Record& record, std::chrono::system_clock::time_point now);

/// A field value styled for the text line.
std::string format_value(const Value& value);
/// `text` wrapped in the style its shape selects (UUID, address, other); control characters in it
/// are escaped first.
std::string color_str(std::string_view text);
/// `text` as every text for people shows it (core::text::escape_controls): controls, line
/// separators and bidirectional controls written as \0, \n, \r, \t or \u{..}, and bytes that
/// are not UTF-8 as \x.., so that a value can neither end the line, drive the terminal nor
/// reorder it.
std::string escape_control(std::string_view text);
/// A duration the way span close lines show it: "12.3ms", "4.56µs", "789ns".
std::string format_duration(std::chrono::nanoseconds d);
/// The level word, five characters, right-aligned: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_word(Level level);

}  // namespace merovane::core::telemetry
