#include "core/config/knob_editor.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/config/toml_read.h"
#include "core/config/toml_text.h"

namespace merovane::core::config {
namespace {

// Byte offsets of the reader's positions: lines are counted at '\n', columns in code points.
class Offsets {
 public:
  explicit Offsets(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  std::size_t of(const toml::source_position& pos) const {
    if (pos.line == 0) return 0;
    std::size_t line = std::min<std::size_t>(pos.line, starts_.size()) - 1;
    std::size_t at = starts_[line];
    for (std::size_t col = 1; col < pos.column && at < text_.size(); ++col) {
      ++at;  // the lead byte, then its continuation bytes
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

bool is_inline_table(const toml::node& n) {
  const toml::table* t = n.as_table();
  return t != nullptr && t->is_inline();
}

// A table written with a header of its own (or an element of an array of tables).
bool is_block_table(const toml::node& n) { return n.is_table() && !is_inline_table(n); }

// An array written as `[[name]]` headers: its elements are block tables.
bool is_array_of_block_tables(const toml::node& n) {
  const toml::array* a = n.as_array();
  return a != nullptr && !a->empty() && is_block_table(*a->get(0));
}

// Something written after "key = " on a line.
bool is_value(const toml::node& n) { return !is_block_table(n) && !is_array_of_block_tables(n); }

// Where every `[...]` and `[[...]]` header starts.
void collect_headers(const toml::node& n, std::string_view text, const Offsets& at,
                     std::vector<std::size_t>& out) {
  if (const toml::table* t = n.as_table(); t != nullptr && !t->is_inline()) {
    std::size_t begin = at.of(n.source().begin);
    if (begin < text.size() && text[begin] == '[') out.push_back(begin);
    for (auto&& [k, v] : *t) collect_headers(v, text, at, out);
  } else if (is_array_of_block_tables(n)) {
    for (const toml::node& el : *n.as_array()) collect_headers(el, text, at, out);
  }
}

// The end of the last value of `n`'s subtree written in [from, to).
void last_value_end(const toml::node& n, const Offsets& at, std::size_t from, std::size_t to,
                    std::optional<std::size_t>& end) {
  if (is_value(n)) {
    std::size_t begin = at.of(n.source().begin);
    if (begin >= from && begin < to) end = std::max(end.value_or(0), at.of(n.source().end));
    return;
  }
  if (const toml::table* t = n.as_table()) {
    for (auto&& [k, v] : *t) last_value_end(v, at, from, to, end);
  } else if (const toml::array* a = n.as_array()) {
    for (const toml::node& el : *a) last_value_end(el, at, from, to, end);
  }
}

// True when a block table below `n` shares its position: `n` exists only because of a header
// such as `[s.sub]` or `[[s.list]]`, and has no header of its own.
bool shares_position_with_child(const toml::node& n) {
  const auto here = n.source().begin;
  auto same = [&](const toml::node& c) {
    return c.source().begin.line == here.line && c.source().begin.column == here.column;
  };
  for (auto&& [k, v] : *n.as_table()) {
    if (is_block_table(v) && (same(v) || shares_position_with_child(v))) return true;
    if (is_array_of_block_tables(v)) {
      for (const toml::node& el : *v.as_array()) {
        if (same(el) || shares_position_with_child(el)) return true;
      }
    }
  }
  return false;
}

bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

std::string key_text(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : toml_string(key);
}

std::string_view line_end_of(std::string_view text) {
  std::size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Puts `line` on a line of its own after the line in which `pos` lies.
std::string insert_line_after(std::string_view text, std::size_t pos, std::string_view line,
                              std::string_view eol) {
  std::string out;
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    out.append(text);
    out.append(eol);
    out.append(line);
    return out;
  }
  out.append(text.substr(0, nl + 1));
  out.append(line);
  out.append(eol);
  out.append(text.substr(nl + 1));
  return out;
}

bool holds(const toml::node* n, const KnobValue& value) {
  if (n == nullptr) return false;
  if (auto* i = std::get_if<std::int64_t>(&value)) return n->value<std::int64_t>() == *i;
  if (auto* b = std::get_if<bool>(&value)) return n->is_boolean() && n->value<bool>() == *b;
  return n->is_string() && n->value<std::string>() == std::get<std::string>(value);
}

}  // namespace

std::string knob_value_text(const KnobValue& value) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return fmt::format("{}", *i);
  if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return toml_string(std::get<std::string>(value));
}

tl::expected<std::string, KnobEditError> set_knob(std::string_view text, std::string_view section,
                                                  std::string_view key, const KnobValue& value) {
  auto doc = tomlread::parse_document(text);
  if (!doc) {
    return tl::unexpected(KnobEditError{KnobEditError::Kind::kUnparsable,
                                        tomlread::render(text, doc.error())});
  }
  const Offsets at(text);
  const std::string_view eol = line_end_of(text);
  const std::string line = fmt::format("{} = {}", key_text(key), knob_value_text(value));
  std::string out;

  const toml::node* table = doc->get(section);
  if (table != nullptr && (!table->is_table() || is_inline_table(*table))) {
    return tl::unexpected(KnobEditError{KnobEditError::Kind::kNotATable, {}});
  }
  const toml::node* present = table != nullptr ? table->as_table()->get(key) : nullptr;
  if (present != nullptr && !is_value(*present)) {
    return tl::unexpected(KnobEditError{KnobEditError::Kind::kNotAValue, {}});
  }
  if (present == nullptr && (table == nullptr || shares_position_with_child(*table))) {
    // A new `[s]` after everything; TOML allows defining a table after its sub-tables.
    out.append(text);
    if (!out.empty() && !out.ends_with('\n')) out.append(eol);
    out.append(eol);
    out.append(fmt::format("[{}]", key_text(section)));
    out.append(eol);
    out.append(line);
    out.append(eol);
  } else if (present != nullptr) {
    std::size_t begin = at.of(present->source().begin);
    std::size_t end = at.of(present->source().end);
    out.append(text.substr(0, begin));
    out.append(knob_value_text(value));
    out.append(text.substr(end));
  } else {
    std::vector<std::size_t> headers;
    collect_headers(*doc, text, at, headers);
    std::sort(headers.begin(), headers.end());
    const std::size_t start = at.of(table->source().begin);
    const bool has_header = start < text.size() && text[start] == '[';
    std::size_t from = 0, to = text.size();
    if (has_header) {
      from = start;
      auto next = std::upper_bound(headers.begin(), headers.end(), start);
      if (next != headers.end()) to = *next;
    } else if (!headers.empty()) {
      to = headers.front();  // dotted keys of a top-level table sit before the first header
    }
    std::optional<std::size_t> end;
    last_value_end(*table, at, from, to, end);
    std::size_t after = end.value_or(start);
    std::string new_line =
        has_header ? line : fmt::format("{}.{}", key_text(section), line);
    out = insert_line_after(text, after, new_line, eol);
  }

  // The splice works on positions alone: make sure the result reads as meant before anyone
  // writes it.
  auto check = tomlread::parse_document(out);
  if (!check) {
    return tl::unexpected(KnobEditError{
        KnobEditError::Kind::kUnparsable,
        fmt::format("the edit would not read back: {}", tomlread::render(out, check.error()))});
  }
  const toml::table* edited = (*check)[section].as_table();
  if (edited == nullptr || !holds(edited->get(key), value)) {
    return tl::unexpected(KnobEditError{
        KnobEditError::Kind::kUnparsable,
        fmt::format("the edit would not read back as {}.{} = {}", section, key,
                    knob_value_text(value))});
  }
  return out;
}

}  // namespace merovane::core::config
