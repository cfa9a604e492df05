/*
 * Parses TOML text with toml++ and converts its nodes into C++ values, reporting a failure as a
 * message plus a source position. The scalar readers check a node's type and range; read_struct
 * walks a table or an array and hands each value to the reader in its FieldSpec, which may itself
 * read a nested record. The first failure stops the walk and travels up unchanged, so targets
 * filled earlier keep their values. render needs the same text that went into parse_document,
 * since it finds the line by counting newlines.
 */
#include "core/config/toml_read.h"

#include <algorithm>

#include <fmt/format.h>

namespace merovane::core::config::tomlread {

namespace {

constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

toml::source_position position_of(const toml::node& node) {
  toml::source_position p = node.source().begin;
  if (p.line == 0) return {1, 1};
  return p;
}

bool is_datetime(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

std::string_view kind_name(const toml::node& node) {
  if (node.is_string()) return "string";
  if (node.is_integer()) return "integer";
  if (node.is_floating_point()) return "float";
  if (node.is_boolean()) return "boolean";
  if (node.is_array()) return "array";
  if (node.is_table()) return "table";
  return "datetime";
}

}  // namespace

tl::unexpected<Error> fail_at(const toml::node& node, std::string message) {
  return tl::unexpected(Error{std::move(message), position_of(node)});
}

std::string unexpected(const toml::node& node) {
  if (auto s = node.as_string()) return read::unexpected_str(s->get());
  if (auto i = node.as_integer()) return read::unexpected_signed(i->get());
  if (auto f = node.as_floating_point()) return read::unexpected_float(f->get());
  if (auto b = node.as_boolean()) return read::unexpected_bool(b->get());
  if (node.is_array()) return "sequence";
  return "map";  // tables, and date-times, which the reader hands over as a one-key map
}

Result read_string(const toml::node& node, std::string& out) {
  if (auto s = node.as_string()) {
    out = s->get();
    return {};
  }
  return fail_at(node, read::invalid_type(unexpected(node), "a string"));
}

Result read_bool(const toml::node& node, bool& out) {
  if (auto b = node.as_boolean()) {
    out = b->get();
    return {};
  }
  return fail_at(node, read::invalid_type(unexpected(node), "a boolean"));
}

Result read_unsigned(const toml::node& node, std::uint64_t& out, std::uint64_t max,
                     std::string_view type_name) {
  auto i = node.as_integer();
  if (!i) return fail_at(node, read::invalid_type(unexpected(node), type_name));
  std::int64_t v = i->get();
  // The sign is tested before the cast: -1 would turn into 2^64-1 and pass when max is the full
  // 64-bit range. With max 65535, 65535 is accepted and 65536 is refused.
  if (v < 0 || static_cast<std::uint64_t>(v) > max) {
    return fail_at(node, read::invalid_value(read::unexpected_signed(v), type_name));
  }
  out = static_cast<std::uint64_t>(v);
  return {};
}

Result read_string_list(const toml::node& node, std::vector<std::string>& out) {
  auto arr = node.as_array();
  if (!arr) return fail_at(node, read::invalid_type(unexpected(node), "a sequence"));
  // Items gather in a local vector so that a bad element leaves out as it was; on success the old
  // contents of out are replaced, not extended.
  std::vector<std::string> items;
  items.reserve(arr->size());
  for (const toml::node& el : *arr) {
    std::string s;
    if (auto r = read_string(el, s); !r) return r;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

Result read_struct(const toml::node& node, std::string_view name,
                   std::span<const FieldSpec> fields, std::size_t seq_required,
                   UnknownKeys unknown) {
  std::vector<std::string_view> names;
  for (const auto& f : fields) names.push_back(f.name);
  if (is_datetime(node)) {
    // The reader hands a date-time over as a map of one private key.
    if (unknown == UnknownKeys::kRefuse) return fail_at(node, read::unknown_field(kDatetimeKey, names));
    // Under kSkip the private key is ignored like other unknown keys, which leaves a record
    // without fields: the first required one fails, otherwise the defaults stand.
    for (const auto& f : fields) {
      if (f.required) return fail_at(node, read::missing_field(f.name));
    }
    return {};
  }

  if (auto arr = node.as_array()) {
    // Position decides here, and seq_required takes the place of the required flags. With 19
    // fields and seq_required 5, an array of 4 fails at index 4 as too short, while one of 6 fills
    // the first six fields and leaves the rest at their defaults.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= arr->size()) {
        if (i < seq_required) {
          return fail_at(node, read::invalid_length(
                                   arr->size(), fmt::format("struct {} with {} elements", name,
                                                            fields.size())));
        }
        break;
      }
      if (auto r = fields[i].read(*arr->get(i)); !r) return r;
    }
    return {};
  }

  auto table = node.as_table();
  if (!table) return fail_at(node, read::invalid_type(unexpected(node), fmt::format("struct {}", name)));

  std::vector<std::pair<std::string_view, const toml::key*>> keys;
  for (auto it = table->begin(); it != table->end(); ++it) keys.emplace_back(it->first.str(), &it->first);
  // Sorting fixes which of several bad keys is reported: with unknown keys "b" and "a", the error
  // names "a" wherever they stand in the text.
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : keys) {
    // Named copies, not a structured binding: clang 14 cannot capture a binding in a lambda.
    const std::string_view key = entry.first;
    const toml::key* const key_node = entry.second;
    auto f = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& s) { return s.name == key; });
    if (f == fields.end() && unknown == UnknownKeys::kSkip) continue;
    if (f == fields.end()) {
      toml::source_position p = key_node->source().begin;
      if (p.line == 0) p = position_of(node);
      return tl::unexpected(Error{read::unknown_field(key, names), p});
    }
    seen[static_cast<std::size_t>(f - fields.begin())] = true;
    if (auto r = f->read(*table->get(key)); !r) return r;
  }
  // Among several absent required keys, the one declared first is reported.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail_at(node, read::missing_field(fields[i].name));
  }
  return {};
}

Result read_unit_enum(const toml::node& node, std::span<const std::string_view> variants,
                      std::size_t& out) {
  auto find = [&](std::string_view name, const toml::node& at) -> Result {
    auto it = std::find(variants.begin(), variants.end(), name);
    if (it == variants.end()) return fail_at(at, read::unknown_variant(name, variants));
    // Set before the value beside the name is checked, so out may have changed even when
    // read_unit_enum fails.
    out = static_cast<std::size_t>(it - variants.begin());
    return {};
  };
  // With the variants macos and linux, both "linux" and { linux = {} } give index 1.
  if (auto s = node.as_string()) return find(s->get(), node);
  auto table = node.as_table();
  if (!table) return fail_at(node, "wanted string or table");
  if (table->empty()) return fail_at(node, "wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return fail_at(node, "wanted exactly 1 element, more than 1 element");
  auto first = table->begin();
  const toml::node& value = first->second;
  if (auto r = find(first->first.str(), value); !r) return r;
  if (auto t = value.as_table()) {
    if (!t->empty()) return fail_at(value, "expected empty table");
  } else if (auto a = value.as_array()) {
    if (!a->empty()) return fail_at(value, "expected empty array");
  } else {
    return fail_at(value, fmt::format("expected table, found {}", kind_name(value)));
  }
  return {};
}

tl::expected<toml::table, Error> parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    // The library's description is matched by its wording; if that differs, its own message goes
    // through unchanged.
    if (message.find("not representable in 64 bits") != std::string::npos) {
      message = "integer number overflowed";
    }
    toml::source_position p = e.source().begin;
    if (p.line == 0) p = {1, 1};
    return tl::unexpected(Error{std::move(message), p});
  }
}

std::string render(std::string_view document, const Error& error) {
  std::size_t line_no = error.pos.line;
  // Column 0 counts as 1, otherwise col - 1 below would wrap to a huge string length.
  std::size_t col = error.pos.column == 0 ? 1 : error.pos.column;
  // The line the error points at, without its line end.
  std::string_view line;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line_no && start <= document.size(); ++n) {
    std::size_t nl = document.find('\n', start);
    if (nl == std::string_view::npos) {
      start = document.size() + 1;
      break;
    }
    start = nl + 1;
  }
  if (start <= document.size()) {
    line = document.substr(start);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  std::string gutter(fmt::format("{}", line_no).size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line_no,
                     col, gutter, line_no, line, gutter, std::string(col - 1, ' '),
                     error.message);
}

}  // namespace merovane::core::config::tomlread
