/*
 * Renders a log record as a styled line for people or as one JSON object per line. Texts for
 * people are escaped before styling is put around them, and the function that strips styling
 * depends on that order. JSON texts instead have invalid UTF-8 replaced, and their keys are made
 * unique within each object. The text line shows the whole chain of spans in local time, the JSON
 * line just the last span in UTC.
 */
#include "core/log/format.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <ctime>

#include <fmt/format.h>

#include "core/text/escape.h"
#include "core/text/utf8.h"
#include "proto/json_writer.h"

namespace merovane::core::telemetry {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// `piece` must already be escaped, or its own ESC bytes would mix with the styling. The closing
// reset ends every style, so styled pieces cannot be nested.
void styled(std::string& out, std::string_view sgr, std::string_view piece) {
  out += "\x1b[";
  out += sgr;
  out += 'm';
  out += piece;
  out += kReset;
}

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Trace: return "35";
    case Level::Debug: return "34";
    case Level::Info: return "1;32";
    case Level::Warn: return "1;33";
    case Level::Error: return "1;31";
  }
  return "0";
}

// Unpadded, for JSON values; `level_word` pads to five characters so that text lines align.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// NaN and the infinities are spelled out first, so neither number format below has to deal with
// them.
std::string float_text(double v, bool fixed2) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (fixed2) return fmt::format("{:.2f}", v);
  return proto::json_f64(v);
}

// The one rule every text for people follows; with `quote`, also the quotation mark and the
// backslash (the debugging form of a text, which span fields use).
std::string escape(std::string_view text, bool quote) {
  return text::escape_controls(text, quote);
}

// Replaces bytes that are not UTF-8 with U+FFFD so the JSON line stays valid.
std::string valid_utf8(std::string_view text) {
  if (text::is_valid_utf8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    std::size_t n = text::utf8_sequence_length(text);
    // A length of 0 marks a byte that starts no valid sequence. Dropping just that byte lets
    // decoding resume at the next one and keeps the loop advancing: "a", FF, FE, "b" gives "a",
    // two replacement characters, "b".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.data(), n);
      text.remove_prefix(n);
    }
  }
  return out;
}

// Span fields the way the text line shows them inside the braces.
std::string span_fields_text(const FieldList& fields) {
  std::string out;
  for (const auto& [name, v] : fields) {
    if (!out.empty()) out += ' ';
    out += escape(name, false);
    out += '=';
    switch (v.kind) {
      case Value::Kind::Text: out += '"' + escape(v.text, true) + '"'; break;
      case Value::Kind::Formatted: out += escape(v.text, false); break;
      case Value::Kind::Signed: out += fmt::format("{}", v.i); break;
      case Value::Kind::Unsigned: out += fmt::format("{}", v.u); break;
      case Value::Kind::Float: out += float_text(v.f, false); break;
      case Value::Kind::Flag: out += v.b ? "true" : "false"; break;
    }
  }
  return out;
}

void json_value(proto::JsonWriter& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
    case Value::Kind::Formatted: w.value(valid_utf8(v.text)); break;
    case Value::Kind::Signed: w.value(v.i); break;
    case Value::Kind::Unsigned: w.value(v.u); break;
    case Value::Kind::Float: w.value(v.f); break;
    case Value::Kind::Flag: w.value(v.b); break;
  }
}

}  // namespace

// Only a textual "message" becomes the record's message, and a later one replaces an earlier. A
// number or flag under that name stays a field, which the JSON line then writes as
// "field.message".
void FieldCollector::record(std::string_view name, Value value) {
  if (name == "message" &&
      (value.kind == Value::Kind::Text || value.kind == Value::Kind::Formatted)) {
    message = std::move(value.text);
    return;
  }
  fields.emplace_back(std::string(name), std::move(value));
}

std::string_view level_word(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return " INFO";
}

std::string escape_control(std::string_view text) { return escape(text, false); }

// The patterns are tested on the raw text, because escaping can change its length; what is written
// is the escaped copy.
std::string color_str(std::string_view text) {
  std::string out;
  std::string safe = escape_control(text);
  // Matches the 8-4-4-4-12 layout of a UUID by length and dashes alone; the other characters are
  // not checked.
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
    styled(out, "1;34", safe);
  } else if (text.starts_with("http://") || text.starts_with("https://") ||
             text.starts_with("ssh://") || text.starts_with("unix://") ||
             text.starts_with("127.0.0.1:") || text.starts_with("localhost:")) {
    styled(out, "4;34", safe);
  } else {
    styled(out, "32", safe);
  }
  return out;
}

std::string format_value(const Value& v) {
  std::string out;
  switch (v.kind) {
    case Value::Kind::Text: return color_str(v.text);
    // Drops every quote at either end, so a Formatted "\"abc\"" shows as abc, coloured as a Text
    // value would be. Quotes inside stay.
    case Value::Kind::Formatted: {
      std::string_view t = v.text;
      while (!t.empty() && t.front() == '"') t.remove_prefix(1);
      while (!t.empty() && t.back() == '"') t.remove_suffix(1);
      return color_str(t);
    }
    case Value::Kind::Signed: styled(out, "33", fmt::format("{}", v.i)); break;
    case Value::Kind::Unsigned: styled(out, "33", fmt::format("{}", v.u)); break;
    case Value::Kind::Float: styled(out, "33", float_text(v.f, true)); break;
    case Value::Kind::Flag:
      if (v.b) {
        styled(out, "1;32", "true");
      } else {
        styled(out, "31", "false");
      }
      break;
  }
  return out;
}

std::string format_text_line(const Record& r, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(now));
  // Casting to seconds truncates towards zero, which for times before 1970 lands after `now`. At
  // -1.25 s the cast gives -1, this makes it -2, and the milliseconds come out as 750 instead of
  // negative.
  if (time_point_cast<seconds>(now) > now) --secs;  // to_time_t may round up
  auto millis = duration_cast<milliseconds>(now - system_clock::from_time_t(secs)).count();
  std::tm tm{};
  localtime_r(&secs, &tm);

  std::string out;
  out.reserve(128);
  styled(out, "2", fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, millis));
  out += ' ';
  styled(out, level_style(r.level), level_word(r.level));
  out += ' ';
  styled(out, "2", escape_control(r.target));
  for (const SpanInfo* span : r.spans) {
    out += ' ';
    styled(out, "2;3", escape_control(span->name));
    if (!span->fields.empty()) styled(out, "2;3", "{" + span_fields_text(span->fields) + "}");
    styled(out, "2;3", ">");
  }
  if (r.message) {
    out += ' ';
    out += escape_control(*r.message);
  }
  for (const auto& [name, value] : r.fields) {
    out += ' ';
    styled(out, "36", escape_control(name));
    out += '=';
    out += format_value(value);
  }
  out += '\n';
  return out;
}

namespace {

/// `name`, or when it is taken "field.<name>" (then "field.<name>.2", ...); the result is taken.
std::string unique_key(std::vector<std::string>& taken, std::string name) {
  auto is_taken = [&](const std::string& k) {
    return std::find(taken.begin(), taken.end(), k) != taken.end();
  };
  if (is_taken(name)) {
    const std::string base = "field." + name;
    name = base;
    for (int n = 2; is_taken(name); ++n) name = base + "." + std::to_string(n);
  }
  taken.push_back(name);
  return name;
}

}  // namespace

std::string strip_styling(std::string_view line) {
  // Texts of the line are escaped before they are styled, so every ESC left is a style's own.
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      // Skips from ESC [ through the next "m", so "\x1b[32mok\x1b[0m" gives "ok". A sequence with
      // no closing "m" is copied unchanged.
      auto end = line.find('m', i + 2);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

std::string format_json_line(const Record& r, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(since / 1000000);
  long micros = static_cast<long>(since % 1000000);
  // Division truncates towards zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives 0 and -1, corrected to -1 and 999999, which prints as
  // 23:59:59.999999 of the day before.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);

  proto::JsonWriter w;
  w.begin_object();
  w.key("timestamp").value(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                       tm.tm_min, tm.tm_sec, micros));
  w.key("level").value(level_name(r.level));
  if (r.message) w.key("message").value(valid_utf8(*r.message));
  // A field may carry the name of one of the line's own keys ("target" of a rollout) or repeat
  // another field; readers of JSON keep only one of two equal keys, so the later one is renamed.
  std::vector<std::string> taken = {"timestamp", "level", "message", "target", "span"};
  for (const auto& [name, value] : r.fields) {
    w.key(unique_key(taken, valid_utf8(name)));
    json_value(w, value);
  }
  // Written after the fields, but its name was reserved before them, so no field can have taken
  // the key.
  w.key("target").value(valid_utf8(r.target));
  if (!r.spans.empty()) {
    const SpanInfo* inner = r.spans.back();
    w.key("span").begin_object();
    // The span object is a scope of its own: only "name" is reserved, and a span field "target"
    // keeps its name here.
    std::vector<std::string> span_taken = {"name"};
    for (const auto& [name, value] : inner->fields) {
      w.key(unique_key(span_taken, valid_utf8(name)));
      json_value(w, value);
    }
    w.key("name").value(valid_utf8(inner->name));
    w.end_object();
  }
  w.end_object();
  std::string out = w.take();
  out += '\n';
  return out;
}

// Picks the first unit in which the value is below 1000 and keeps about three significant digits:
// 1500 ns fails the first unit, becomes 1.5 and prints as "1.50µs".
std::string format_duration(std::chrono::nanoseconds d) {
  double t = static_cast<double>(d.count());
  for (std::string_view unit : {"ns", "µs", "ms", "s"}) {
    if (t < 10.0) return fmt::format("{:.2f}{}", t, unit);
    if (t < 100.0) return fmt::format("{:.1f}{}", t, unit);
    if (t < 1000.0) return fmt::format("{:.0f}{}", t, unit);
    t /= 1000.0;
  }
  // Reached from 1000 seconds up. The loop has divided once too often after "s", so 2500 s stands
  // at 2.5 and is multiplied back to "2500s".
  return fmt::format("{:.0f}s", t * 1000.0);
}

}  // namespace merovane::core::telemetry
