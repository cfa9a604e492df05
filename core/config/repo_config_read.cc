// Reading `.merovane.toml` text into RepoConfig, its checks, and the environment helpers. Kept
// apart from the file loading (repo_config.cc) so the fuzz target needs only this file, the
// shared error texts and the TOML library.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/config/read_helpers.h"
#include "core/config/repo_config.h"
#include "core/sys/error.h"
#include "core/text/replace.h"

namespace merovane::core::config {

// File-local names sit in a namespace of their own: unity builds compile this file together
// with other readers that have helpers of the same names.
namespace {
namespace repo_read {

// A reading failure: the rule's message and the keys leading to the value, innermost first
// (each level appends its key while the failure travels outward).
struct RepoReadError {
  // Carries no line break from here; reading_message appends one when it turns the failure into
  // the final text.
  std::string message;
  // For a wrong `air` in `[fabric.services.db]` this grows to air, db, services, fabric, and
  // reading_message walks it backwards to print "in `fabric.services.db.air`".
  std::vector<std::string> path;
};
using RepoRead = tl::expected<void, RepoReadError>;

// Starts with an empty path, because the place that detects a bad value does not know the keys
// above it; under_key adds them in the callers.
tl::unexpected<RepoReadError> repo_fail(std::string message) {
  return tl::unexpected(RepoReadError{std::move(message), {}});
}

/// Adds `key` to a failure's path as it leaves the value under that key.
RepoRead under_key(RepoRead r, std::string_view key) {
  // A success passes through untouched, so callers can wrap a read without testing it first.
  if (!r) r.error().path.emplace_back(key);
  return r;
}

/// A string's text, or a date-time's text as the TOML library writes it: everywhere in this file
/// a date-time is read as the string of its text.
std::optional<std::string> text_of(const toml::node& node) {
  // Strings are tried first and copied out directly; the stream is needed only for the three date
  // and time types, which the library can print but does not hold as text.
  if (auto s = node.as_string()) return s->get();
  std::ostringstream out;
  if (auto d = node.as_date()) {
    out << *d;
  } else if (auto t = node.as_time()) {
    out << *t;
  } else if (auto dt = node.as_date_time()) {
    out << *dt;
  } else {
    // Integers, floats, booleans, arrays and tables have no text here: nothing is converted, so
    // `cwd = 5` fails in read_text instead of becoming "5".
    return std::nullopt;
  }
  return out.str();
}

/// How a value is named as the "found" part of invalid-type and invalid-value texts.
std::string found_text(const toml::node& node) {
  // Text comes first so that a date-time is reported as a string, in line with how text_of reads
  // it.
  if (auto t = text_of(node)) return read::unexpected_str(*t);
  if (auto i = node.as_integer()) return read::unexpected_signed(i->get());
  if (auto f = node.as_floating_point()) return read::unexpected_float(f->get());
  if (auto b = node.as_boolean()) return read::unexpected_bool(b->get());
  if (node.is_array()) return "sequence";
  // A table is the one kind left once the tests above have failed.
  return "map";
}

/// The kind word of "expected table, found {}".
std::string_view repo_kind_word(const toml::node& node) {
  if (node.is_integer()) return "integer";
  if (node.is_floating_point()) return "float";
  if (node.is_boolean()) return "boolean";
  if (node.is_array()) return "array";
  if (node.is_table()) return "table";
  return "string";  // strings and date-times
}

// --- value rules ---

RepoRead read_text(const toml::node& node, std::string& out) {
  // The output is assigned only after the conversion succeeds, so a failed read leaves the
  // record's default in place.
  auto t = text_of(node);
  if (!t) return repo_fail(read::invalid_type(found_text(node), "a string"));
  out = std::move(*t);
  return {};
}

// Engages the optional only when the key is present and readable. An empty string in the file
// therefore gives an engaged, empty value, which differs from a missing key.
RepoRead read_opt_text(const toml::node& node, std::optional<std::string>& out) {
  std::string s;
  if (auto r = read_text(node, s); !r) return r;
  out = std::move(s);
  return {};
}

// Accepts a TOML boolean and nothing else; the words "true" and "false" as strings are type
// errors, as are 0 and 1.
RepoRead read_flag(const toml::node& node, bool& out) {
  auto b = node.as_boolean();
  if (!b) return repo_fail(read::invalid_type(found_text(node), "a boolean"));
  out = b->get();
  return {};
}

// TOML integers are signed 64-bit, so the range is checked before narrowing: 4294967295 is
// accepted, while -1 and 4294967296 fail as invalid values instead of wrapping.
RepoRead read_u32(const toml::node& node, std::uint32_t& out) {
  auto i = node.as_integer();
  if (!i) return repo_fail(read::invalid_type(found_text(node), "u32"));
  const std::int64_t v = i->get();
  if (v < 0 || v > std::int64_t{0xFFFFFFFF}) {
    return repo_fail(read::invalid_value(read::unexpected_signed(v), "u32"));
  }
  out = static_cast<std::uint32_t>(v);
  return {};
}

// Reads an array element by element with `read_element`, keeping file order and duplicates. The
// first failing element ends the read, and its error is passed on as it is.
template <class T, class ReadElement>
RepoRead read_list(const toml::node& node, std::vector<T>& out, ReadElement read_element) {
  auto arr = node.as_array();
  if (!arr) return repo_fail(read::invalid_type(found_text(node), "a sequence"));
  // Elements gather in a local vector, so `out` is replaced as a whole or not at all.
  std::vector<T> items;
  items.reserve(arr->size());
  for (const toml::node& el : *arr) {
    // A fresh value for each element: when T is a record, keys missing from one element get the
    // defaults and inherit nothing from the element before.
    T item{};
    if (auto r = read_element(el, item); !r) return r;  // positions in arrays add nothing
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// An empty array is valid and gives an empty list. A lone string is not taken as a list of one; it
// fails as "a sequence" expected.
RepoRead read_texts(const toml::node& node, std::vector<std::string>& out) {
  return read_list(node, out, read_text);
}

/// Keys of a table with the key objects, in byte order of the names or in the file's order.
enum class KeyOrder : std::uint8_t { Bytes, File };

// The order decides which mistake is reported when a table holds several, since readers stop at
// the first failure. The returned names and node pointers borrow from `table`, which must outlive
// them and stay unmodified meanwhile.
std::vector<std::pair<std::string_view, const toml::node*>> ordered_entries(
    const toml::table& table, KeyOrder order) {
  struct Entry {
    std::string_view name;
    const toml::key* key;
    const toml::node* value;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (auto it = table.begin(); it != table.end(); ++it) {
    entries.push_back({it->first.str(), &it->first, &it->second});
  }
  if (order == KeyOrder::File) {
    // The library holds a table as a sorted map; the keys' source positions give the file's
    // order back.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      // Line is compared before column, so keys of one inline table, which share a line, still
      // sort from left to right.
      const auto& pa = a.key->source().begin;
      const auto& pb = b.key->source().begin;
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
  } else {
    // string_view compares chars as unsigned bytes, so upper case sorts before lower case and
    // non-ASCII names come after all ASCII ones, whatever the locale.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
  }
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.emplace_back(e.name, e.value);
  return out;
}

/// A named table (names in byte order), each value read by `read_value`.
template <class T, class ReadValue>
RepoRead read_named(const toml::node& node, std::map<std::string, T>& out, ReadValue read_value) {
  // Only a table will do; unlike read_record, there is no array form, because the names themselves
  // are data here.
  auto table = node.as_table();
  if (!table) return repo_fail(read::invalid_type(found_text(node), "a map"));
  std::map<std::string, T> items;
  for (const auto& [name, value] : ordered_entries(*table, KeyOrder::Bytes)) {
    T item{};
    // The name is added to the path here, and the reader of the value has already added the keys
    // below it. The early return leaves `out` as it was.
    if (auto r = under_key(read_value(*value, item), name); !r) return r;
    items.emplace(std::string(name), std::move(item));
  }
  out = std::move(items);
  return {};
}

// Used for environment tables: each value must be text, so `N = 4` is an error and has to be
// written `N = "4"`.
RepoRead read_text_map(const toml::node& node, std::map<std::string, std::string>& out) {
  return read_named(node, out, read_text);
}

/// One word out of `words`: the word as a string, or a one-key table naming it whose value is
/// an empty table or array.
RepoRead read_word(const toml::node& node, std::span<const std::string_view> words,
                   std::size_t& out) {
  // Matches the whole word, case-sensitively, and yields its index. Callers cast that index to an
  // enum, so `words` must list the names in the order of the enum's values.
  auto pick = [&](std::string_view word) -> RepoRead {
    auto it = std::find(words.begin(), words.end(), word);
    if (it == words.end()) return repo_fail(read::unknown_variant(word, words));
    out = static_cast<std::size_t>(it - words.begin());
    return {};
  };
  if (auto t = text_of(node)) return pick(*t);
  // The table form: `compare = { floor = {} }` means the same as `compare = "floor"`. The size
  // checks below must come before begin() is dereferenced, and they make the choice unambiguous.
  auto table = node.as_table();
  if (!table) return repo_fail(read::invalid_type("unit variant", "string only"));
  if (table->empty()) return repo_fail("wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return repo_fail("wanted exactly 1 element, more than 1 element");
  auto first = table->begin();
  const toml::node& value = first->second;
  // The word is checked before its value, so an unknown word with a bad value is reported as the
  // unknown word.
  if (auto r = pick(first->first.str()); !r) return r;
  if (auto t = value.as_table()) {
    if (!t->empty()) return repo_fail("expected empty table");
  } else if (auto a = value.as_array()) {
    if (!a->empty()) return repo_fail("expected empty array");
  } else {
    // For example, `{ floor = 1 }` ends here with "expected table, found integer".
    return repo_fail(fmt::format("expected table, found {}", repo_kind_word(value)));
  }
  return {};
}

/// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

/// The words of a line: maximal runs of characters that are not white space.
std::vector<std::string> split_words(std::string_view line) {
  // Splits on white space alone: quotes and backslashes have no meaning, so `sh -c 'a b'` gives
  // the four words sh, -c, 'a and b'. An argument that contains a space needs the array form in
  // read_line_or_argv.
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < line.size()) {
    // The unsigned cast matters where char is signed: a lead byte of 0x80 or more would otherwise
    // be negative and miss the comparisons below.
    const auto b0 = static_cast<unsigned char>(line[i]);
    std::size_t len = 1;
    char32_t c = b0;
    // The lead byte gives the length of the UTF-8 sequence, and each branch also checks that the
    // trailing bytes lie within the line before reading them. The text comes from a document the
    // TOML library has parsed, so sequences are expected to be well formed.
    if (b0 >= 0xF0 && i + 3 < line.size()) {
      len = 4;
      c = (char32_t{b0} & 0x07) << 18 | (char32_t{static_cast<unsigned char>(line[i + 1])} & 0x3F) << 12 |
          (char32_t{static_cast<unsigned char>(line[i + 2])} & 0x3F) << 6 |
          (char32_t{static_cast<unsigned char>(line[i + 3])} & 0x3F);
    } else if (b0 >= 0xE0 && i + 2 < line.size()) {
      len = 3;
      // U+3000 arrives as E3 80 80: 0xE3 & 0x0F is 3, shifted left by 12 gives 0x3000, and both
      // trailing bytes add 0, so it counts as white space.
      c = (char32_t{b0} & 0x0F) << 12 | (char32_t{static_cast<unsigned char>(line[i + 1])} & 0x3F) << 6 |
          (char32_t{static_cast<unsigned char>(line[i + 2])} & 0x3F);
    } else if (b0 >= 0xC0 && i + 1 < line.size()) {
      len = 2;
      // U+00A0 arrives as C2 A0: 0xC2 & 0x1F is 2, shifted left by 6 gives 0x80, and 0xA0 & 0x3F
      // adds 0x20, giving 0xA0.
      c = (char32_t{b0} & 0x1F) << 6 | (char32_t{static_cast<unsigned char>(line[i + 1])} & 0x3F);
    }
    if (is_white_space(c)) {
      // The empty test makes a run of several separators, or a leading one, produce no empty
      // words.
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      // The character's bytes are copied together, so a multi-byte character is never cut between
      // two words.
      word.append(line.substr(i, len));
    }
    i += len;
  }
  // The last word has no separator after it and is flushed here.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

/// A command: one line split into words, or an array of strings taken as it is.
RepoRead read_line_or_argv(const toml::node& node, std::vector<std::string>& out) {
  if (auto t = text_of(node)) {
    // An empty or blank line is accepted and gives an empty argv, as does an empty array.
    out = split_words(*t);
    return {};
  }
  if (auto arr = node.as_array()) {
    std::vector<std::string> argv;
    argv.reserve(arr->size());
    for (const toml::node& el : *arr) {
      auto t = text_of(el);
      // Stopping early leaves `argv` shorter than the array, which the size test below turns into
      // the failure. Elements that are text are kept whole, spaces included.
      if (!t) break;
      argv.push_back(std::move(*t));
    }
    if (argv.size() == arr->size()) {
      out = std::move(argv);
      return {};
    }
  }
  // Both forms have been tried by now, so the message covers the value as a whole and does not say
  // which element was wrong.
  return repo_fail("data did not match any variant of untagged enum LineOrArgv");
}

// A bare string is a kind word and any word is accepted; a table must have a text `http`, and its
// other keys are ignored. When the key is missing this is not called, and the declaration keeps
// its default kind "tcp".
RepoRead read_probe_decl(const toml::node& node, ProbeDecl& out) {
  if (auto t = text_of(node)) {
    out = ProbeDecl{ProbeDecl::Form::Kind, std::move(*t)};
    return {};
  }
  if (auto table = node.as_table()) {
    if (const toml::node* http = table->get("http")) {
      if (auto t = text_of(*http)) {
        out = ProbeDecl{ProbeDecl::Form::Http, std::move(*t)};
        return {};
      }
    }
  }
  return repo_fail("data did not match any variant of untagged enum ProbeDecl");
}

// --- records ---

/// One field of a record, in declared order.
struct RepoField {
  // Holds no copy: the names given in this file are string literals, which outlive each field
  // list.
  std::string_view name;
  // Writes into the record being filled, through a reference captured by `into` or by a lambda, so
  // a field list must not outlive that record.
  std::function<RepoRead(const toml::node&)> read;
  // Left false for optional keys: their absence is no error, and the member keeps the default from
  // its declaration.
  bool required = false;
};

// What read_record does with a key that no field names: Refuse makes it an error, while Skip
// passes over it without looking at its value, whatever its type.
enum class Unknown : std::uint8_t { Refuse, Skip };

/// A record from a table (keys in `order`; unknown keys refused or skipped unread; required keys
/// checked in declared order after the last key) or from an array of its values in declared
/// order (a missing required value, or more values than fields, is an invalid length).
RepoRead read_record(const toml::node& node, std::string_view type,
                     std::span<const RepoField> fields, Unknown unknown,
                     KeyOrder order = KeyOrder::Bytes) {
  // The array form depends on the order in which the fields are declared. For a service, `["x"]`
  // sets `air` and leaves `probe` and `required` at their defaults, and `[]` fails because `air`,
  // at index 0, is required. Reordering a field list changes what such arrays mean.
  if (auto arr = node.as_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= arr->size()) {
        if (!fields[i].required) continue;
        return repo_fail(read::invalid_length(
            i, fmt::format("struct {} with {} elements", type, fields.size())));
      }
      if (auto r = fields[i].read(*arr->get(i)); !r) return r;  // the array form adds nothing
    }
    // Checked after the reads, so a bad value within the known positions is reported ahead of the
    // surplus ones.
    if (arr->size() > fields.size()) {
      return repo_fail(read::invalid_length(arr->size(), "fewer elements in array"));
    }
    return {};
  }
  auto table = node.as_table();
  if (!table) return repo_fail(read::invalid_type(found_text(node), fmt::format("struct {}", type)));
  // Passed to the unknown-key error in declared order, whatever order the table's keys are visited
  // in.
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  // Presence is tracked apart from the values, since a required string that is present but empty
  // cannot be told from its default afterwards.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : ordered_entries(*table, order)) {
    const std::string_view key = entry.first;
    const toml::node* value = entry.second;
    auto f = std::find_if(fields.begin(), fields.end(),
                          [key](const RepoField& field) { return field.name == key; });
    if (f == fields.end()) {
      if (unknown == Unknown::Skip) continue;
      return repo_fail(read::unknown_field(key, names));  // the path names the holding table
    }
    seen[static_cast<std::size_t>(f - fields.begin())] = true;
    // Unlike the unknown-key error above, a failure inside a value gets this key on its path.
    if (auto r = under_key(f->read(*value), key); !r) return r;
  }
  // A missing key is reported only when each key that is present has been read without error; with
  // several missing, the first in declared order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return repo_fail(read::missing_field(fields[i].name));
  }
  return {};
}

// Binds a target member to a reader with the usual (node, out) shape. `out` is held by reference
// and `reader` by copy, so the target must stay alive while the returned callable is in use.
template <class T, class Reader>
auto into(T& out, Reader reader) {
  return [&out, reader](const toml::node& n) { return reader(n, out); };
}

// Unknown keys are refused, so a misspelt class list is an error and not an empty list. `requires`
// needs a lambda of its own because read_named takes the value reader as a third argument, which
// `into` does not pass.
RepoRead read_classes(const toml::node& node, ClassesSection& s) {
  const RepoField f[] = {{"local", into(s.local, read_texts)},
                         {"local_env", into(s.local_env, read_texts)},
                         {"macos", into(s.macos, read_texts)},
                         {"linux", into(s.linux_, read_texts)},
                         {"gpu", into(s.gpu, read_texts)},
                         {"requires",
                          [&s](const toml::node& n) {
                            return read_named(n, s.requires_, read_texts);
                          }},
                         {"any", into(s.any, read_texts)}};
  return read_record(node, "ClassesSection", f, Unknown::Refuse);
}

// Unknown keys are skipped here, so a key that none of these fields names has no effect and gives
// no error. No field is required; an empty table is a valid class.
RepoRead read_class_table(const toml::node& node, ClassTable& c) {
  const RepoField f[] = {{"route", into(c.route, read_opt_text)},
                         {"cwd", into(c.cwd, read_opt_text)},
                         {"warm", into(c.warm, read_texts)},
                         {"returns", into(c.returns, read_texts)},
                         {"prepare", into(c.prepare, read_texts)},
                         {"requires", into(c.requires_, read_texts)}};
  return read_record(node, "ClassTable", f, Unknown::Skip);
}

// Even `name` and `run` may be absent: the rule then loads with an empty name or an empty argv,
// and code that uses it must allow for that.
RepoRead read_prepare_rule(const toml::node& node, PrepareRule& p) {
  const RepoField f[] = {{"name", into(p.name, read_text)},
                         {"cwd", into(p.cwd, read_opt_text)},
                         {"fingerprint", into(p.fingerprint, read_texts)},
                         {"tool", into(p.tool, read_opt_text)},
                         {"run", into(p.run, read_line_or_argv)},
                         {"warm", into(p.warm, read_texts)}};
  return read_record(node, "PrepareRule", f, Unknown::Skip);
}

// Fills a local record and engages the optional only when the whole table has been read. `file` is
// not required, so an empty `floor` table gives an engaged reader with an empty file name.
RepoRead read_floor_reader(const toml::node& node, std::optional<FloorReader>& out) {
  FloorReader fr;
  const RepoField f[] = {{"file", into(fr.file, read_text)},
                         {"after", into(fr.after, read_opt_text)},
                         {"json", into(fr.json, read_opt_text)},
                         {"whole", into(fr.whole, read_flag)}};
  if (auto r = read_record(node, "FloorReader", f, Unknown::Skip); !r) return r;
  out = std::move(fr);
  return {};
}

// The position of each word is its CompareKind value: exact is 0, floor is 1. Change the list and
// the enum together.
constexpr std::array<std::string_view, 2> kCompareWords = {"exact", "floor"};
// The same rule with RepoPlatform: any is 0, macos is 1, linux is 2.
constexpr std::array<std::string_view, 3> kPlatformWords = {"any", "macos", "linux"};

// `compare` and `floor` are read independently, and nothing here ties them together: a rule with
// `compare = "floor"` and no `floor` table loads, with the optional left empty.
RepoRead read_parity_rule(const toml::node& node, ParityRule& p) {
  const RepoField f[] = {{"probe", into(p.probe, read_line_or_argv)},
                         {"pinned_by", into(p.pinned_by, read_texts)},
                         {"when", into(p.when, read_texts)},
                         {"compare",
                          [&p](const toml::node& n) -> RepoRead {
                            std::size_t i = 0;
                            if (auto r = read_word(n, kCompareWords, i); !r) return r;
                            // The cast is in range because read_word succeeds only with an index
                            // into kCompareWords.
                            p.compare = static_cast<CompareKind>(i);
                            return {};
                          }},
                         {"floor", into(p.floor, read_floor_reader)}};
  return read_record(node, "ParityRule", f, Unknown::Skip);
}

// Names in `env` are stored as written; this reader does not consult is_reserved_cache_env_key.
RepoRead read_cache_table(const toml::node& node, CacheTable& c) {
  const RepoField f[] = {{"env", into(c.env, read_text_map)},
                         {"jobs_env", into(c.jobs_env, read_texts)}};
  return read_record(node, "CacheTable", f, Unknown::Skip);
}

// Checks only the shape of the section. Braces in the values are looked for later, by
// check_gate_env_literal, once the whole record has been read.
RepoRead read_gate(const toml::node& node, GateSection& g) {
  const RepoField f[] = {{"env", into(g.env, read_text_map)}};
  return read_record(node, "GateSection", f, Unknown::Refuse);
}

// `air` is the one required key; an empty string satisfies it, since only presence and type are
// checked.
RepoRead read_service(const toml::node& node, FabricServiceDecl& s) {
  const RepoField f[] = {{"air", into(s.air, read_text), true},
                         {"probe", into(s.probe, read_probe_decl)},
                         {"required", into(s.required, read_flag)}};
  return read_record(node, "FabricServiceDecl", f, Unknown::Refuse);
}

// Keys are taken in file order, so with two bad keys the one written first is reported. `kind` may
// be any word, as it is not matched against a list.
RepoRead read_datastore(const toml::node& node, DatastoreDecl& d) {
  const RepoField f[] = {{"kind", into(d.kind, read_text), true},
                         {"name", into(d.name, read_text), true},
                         {"seed", into(d.seed, read_opt_text)},
                         {"migrations", into(d.migrations, read_opt_text)},
                         {"service", into(d.service, read_opt_text)},
                         {"seed_cumulative", into(d.seed_cumulative, read_flag)},
                         {"adopt", into(d.adopt, read_flag)}};
  return read_record(node, "DatastoreDecl", f, Unknown::Refuse, KeyOrder::File);
}

// All three keys are required, though each may be empty. An empty rule is reported as missing
// `when`, the first in declared order.
RepoRead read_forbid_rule(const toml::node& node, EnvForbidRule& e) {
  const RepoField f[] = {{"when", into(e.when, read_text_map), true},
                         {"then_absent", into(e.then_absent, read_texts), true},
                         {"reason", into(e.reason, read_text), true}};
  return read_record(node, "EnvForbidRule", f, Unknown::Refuse, KeyOrder::File);
}

// File order applies to the section's own keys; the names inside `services` and `datastores` are
// still visited in byte order by read_named.
RepoRead read_fabric(const toml::node& node, FabricRepoSection& s) {
  const RepoField f[] = {
      {"services", [&s](const toml::node& n) { return read_named(n, s.services, read_service); }},
      {"worker_token", into(s.worker_token, read_opt_text)},
      {"env", into(s.env, read_text_map)},
      {"forbid", [&s](const toml::node& n) { return read_list(n, s.forbid, read_forbid_rule); }},
      {"datastores",
       [&s](const toml::node& n) { return read_named(n, s.datastores, read_datastore); }}};
  return read_record(node, "FabricRepoSection", f, Unknown::Refuse, KeyOrder::File);
}

// The root's keys are read in byte order, so a mistake under `class` is reported before one under
// `schema`, wherever they stand in the file.
RepoRead read_repo_config(const toml::table& root, RepoConfig& c) {
  const RepoField f[] = {
      {"ident", into(c.ident, read_opt_text)},
      {"class", [&c](const toml::node& n) { return read_named(n, c.class_, read_class_table); }},
      {"prepare", [&c](const toml::node& n) { return read_list(n, c.prepare, read_prepare_rule); }},
      {"parity", [&c](const toml::node& n) { return read_named(n, c.parity, read_parity_rule); }},
      {"cache", [&c](const toml::node& n) { return read_named(n, c.cache, read_cache_table); }},
      {"schema", into(c.schema, read_u32)},
      {"excludes", into(c.excludes, read_texts)},
      {"provision", into(c.provision, read_texts)},
      {"allow_tracked_env", into(c.allow_tracked_env, read_texts)},
      {"classes", into(c.classes, read_classes)},
      {"fabric", into(c.fabric, read_fabric)},
      {"gate", into(c.gate, read_gate)},
      {"platform", [&c](const toml::node& n) -> RepoRead {
         std::size_t i = 0;
         if (auto r = read_word(n, kPlatformWords, i); !r) return r;
         // Engaged only when the key is present, which keeps a file without `platform` distinct
         // from one that says "any".
         c.platform = static_cast<RepoPlatform>(i);
         return {};
       }}};
  // Top-level keys outside the record (the loader let them through) are skipped unread.
  return read_record(root, "RepoConfig", f, Unknown::Skip);
}

// --- the loader's steps ---

constexpr std::array<std::string_view, 15> kKnownTopKeys = {
    "ident",    "class",    "prepare",  "parity",  "cache",
    "schema",   "excludes", "provision", "allow_tracked_env", "classes",
    "fabric",   "gate",     "platform", "contract", "atoms"};

// Gives the check failures their common form: kind Parse, the file's path, and 0 in the last
// member, where parse_repo_config puts an OS error number.
ConfigError parse_failure(const std::string& path, std::string message) {
  return ConfigError{ConfigError::Kind::Parse, path, std::move(message), 0};
}

// The line with the path is left out when no key was recorded, as with a required key or length
// error at the top of a record read directly.
std::string reading_message(const RepoReadError& e) {
  std::string out = e.message;
  out += '\n';
  if (!e.path.empty()) {
    std::string joined;
    // The path was collected from the value outward, so it is walked in reverse to read from the
    // root inward.
    for (auto it = e.path.rbegin(); it != e.path.rend(); ++it) {
      if (!joined.empty()) joined += '.';
      joined += *it;
    }
    out += fmt::format("in `{}`\n", joined);
  }
  return out;
}

/// "TOML parse error at line L, column C", the line with a gutter, one caret under the column
/// (both counted as the library counts them: columns in code points), the library's text.
std::string syntax_message(std::string_view document, const toml::parse_error& e) {
  toml::source_position pos = e.source().begin;
  // Clamped to 1 because a position of 0 would mean no place at all, and `column - 1` below would
  // wrap around to a huge caret indent.
  const std::size_t line_no = pos.line == 0 ? 1 : pos.line;
  const std::size_t column = pos.column == 0 ? 1 : pos.column;
  std::string_view line;
  std::size_t start = 0;
  bool found = true;
  // Steps over line_no - 1 line breaks to reach the start of the reported line. If the document
  // has fewer, the quoted line stays empty while the numbers are still printed.
  for (std::size_t n = 1; n < line_no; ++n) {
    std::size_t nl = document.find('\n', start);
    if (nl == std::string_view::npos) {
      found = false;
      break;
    }
    start = nl + 1;
  }
  if (found && start <= document.size()) {
    line = document.substr(start);
    line = line.substr(0, line.find('\n'));
    // Drops the carriage return of a CRLF ending, which would otherwise land in the middle of the
    // message.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const std::string gutter(fmt::format("{}", line_no).size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}\n",
                     line_no, column, gutter, line_no, line, gutter,
                     std::string(column - 1, ' '), e.description());
}

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }

// Stops at the first entry with a glob character and returns the full message, or nullopt when all
// entries are plain.
std::optional<std::string> check_excludes(const RepoConfig& cfg) {
  for (const std::string& entry : cfg.excludes) {
    if (std::none_of(entry.begin(), entry.end(), is_glob_char)) continue;
    std::string_view dir = entry;
    while (!dir.empty() && is_glob_char(dir.back())) dir.remove_suffix(1);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    return fmt::format(
        "excludes entry {} is a glob, and excludes match whole paths - write it as a directory: "
        "\"{}/\"\n",
        read::quoted(entry), dir);
  }
  return std::nullopt;
}

/// Steps 3 to 7 of a load, on the thread that owns the document.
tl::expected<RepoConfig, ConfigError> parse_in_place(std::string_view text,
                                                     const std::string& path,
                                                     const NewerSchemaHook& on_newer) {
  // Local to this function, so the document is also freed on the large stack; the RepoConfig
  // returned holds its own strings and nothing that points into it.
  toml::table doc;
  try {
    // Only the library's parse error is handled here; other exceptions, such as running out of
    // memory, pass to run_parse_job.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(parse_failure(path, syntax_message(text, e)));
  }

  // All unknown keys are collected before judging, so one message names them together. This check
  // runs before any value is read, and an unknown key at an old schema therefore hides type errors
  // elsewhere.
  std::vector<std::string> unknown;
  for (const auto& [key, value] : ordered_entries(doc, KeyOrder::Bytes)) {
    (void)value;
    if (std::find(kKnownTopKeys.begin(), kKnownTopKeys.end(), key) == kKnownTopKeys.end()) {
      unknown.emplace_back(key);
    }
  }
  if (!unknown.empty()) {
    // Stays 0 when `schema` is absent or not an integer, so unknown keys are then refused at
    // schema 0.
    std::uint32_t declared = 0;
    if (const toml::node* schema = doc.get("schema")) {
      // Its low 32 bits: a schema beyond u32 still lets keys through, and then fails reading.
      if (auto i = schema->as_integer()) declared = static_cast<std::uint32_t>(i->get());
    }
    if (declared < 2) {
      return tl::unexpected(parse_failure(
          path, fmt::format("unknown key(s) {} at schema {} - fix the typo, or raise `schema` if "
                            "this file targets a newer merovane\n",
                            read::quoted_list(unknown), declared)));
    }
    // Called before the record is read, so it can fire for a load that fails afterwards. `unknown`
    // is moved from here and not used again.
    if (on_newer) on_newer(NewerSchemaKeys{std::move(unknown), declared});
  }

  RepoConfig cfg;
  if (auto r = read_repo_config(doc, cfg); !r) {
    return tl::unexpected(parse_failure(path, reading_message(r.error())));
  }
  // Runs on the finished record, so excludes are judged only when each known value has the right
  // form.
  if (auto bad = check_excludes(cfg)) return tl::unexpected(parse_failure(path, std::move(*bad)));
  return check_gate_env_literal(std::move(cfg), path);
}

/// Stack of the parsing thread. The TOML library recurses once per level of a header such as
/// [a.a.a...] while parsing and freeing the document, about 272 bytes a level in the distribution's
/// build of the library: the deepest file of kRepoConfigMaxBytes (half a million levels) needs
/// about 140 MiB. Only the pages touched are ever backed. Sanitizer builds, whose frames are
/// larger where the library is compiled in, get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MEROVANE_REPO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEROVANE_REPO_SANITIZED 1
#endif
#endif
#ifdef MEROVANE_REPO_SANITIZED
// Address space, not memory in use: pages are backed as they are touched.
constexpr std::size_t kParseStackBytes = std::size_t{1} << 30;
#else
// Each level of `[a.a.a...]` takes two bytes of the file, so 1 MiB gives about 524,288 levels; at
// 272 bytes each that is about 136 MiB, and 256 MiB leaves a margin. Raising kRepoConfigMaxBytes
// means raising this as well.
constexpr std::size_t kParseStackBytes = std::size_t{256} << 20;
#endif

// Shared between the caller and the parsing thread. It lives in parse_repo_config's frame and
// borrows that call's arguments, which is sound because the call joins the thread before it
// returns. The join also orders the write of `result` before the caller's read, so no lock is
// needed.
struct ParseJob {
  std::string_view text;
  const std::string* path = nullptr;
  const NewerSchemaHook* on_newer = nullptr;
  // Empty until run_parse_job has stored an outcome, either a record or an error.
  std::optional<tl::expected<RepoConfig, ConfigError>> result;
};

// Thread entry, with the signature pthread_create wants. Exceptions must be caught here: one that
// left a thread's start function would end the process. The outcome travels through the job, so
// the return value is unused.
void* run_parse_job(void* arg) {
  auto* job = static_cast<ParseJob*>(arg);
  try {
    // The hook runs inside this call too, so an exception it throws is turned into an Io error
    // below.
    job->result = parse_in_place(job->text, *job->path, *job->on_newer);
  } catch (const std::exception& e) {
    // Out of memory, most likely: the file cannot be read as a whole.
    job->result = tl::unexpected(
        ConfigError{ConfigError::Kind::Io, *job->path, fmt::format("{}", e.what()), 0});
  } catch (...) {
    job->result = tl::unexpected(
        ConfigError{ConfigError::Kind::Io, *job->path, "the document could not be read", 0});
  }
  return nullptr;
}

}  // namespace repo_read
}  // namespace

tl::expected<RepoConfig, ConfigError> parse_repo_config(std::string_view text,
                                                        const std::string& path,
                                                        const NewerSchemaHook& on_newer) {
  // The hook is called on the other thread while this one waits in the join, so it must not need a
  // lock the caller holds or rely on the caller's thread-local state.
  repo_read::ParseJob job{text, &path, &on_newer, std::nullopt};
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  // pthread calls return their error number and do not set errno, so `rc` carries the first
  // failure through the chain and each later step is skipped once it is non-zero.
  if (rc == 0) rc = ::pthread_attr_setstacksize(&attr, repo_read::kParseStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, repo_read::run_parse_job, &job);
  ::pthread_attr_destroy(&attr);
  // No thread is running at this point, so there is nothing to join and `job` can go out of scope.
  if (rc != 0) {
    return tl::unexpected(ConfigError{
        ConfigError::Kind::Io, path,
        fmt::format("cannot start the parsing thread: {} (os error {})",
                    sys::errno_text(rc), rc),
        rc});
  }
  ::pthread_join(thread, nullptr);
  // Read only after the join, when the thread has stored its result.
  return std::move(*job.result);
}

tl::expected<RepoConfig, ConfigError> check_gate_env_literal(RepoConfig cfg,
                                                             const std::string& path) {
  for (const auto& [key, value] : cfg.gate.env) {
    // Either brace alone is enough: "a}b" is refused just as "{tree}/x" is. No token names are
    // compared, so an unknown token or a JSON value is refused too.
    if (value.find_first_of("{}") == std::string::npos) continue;
    return tl::unexpected(repo_read::parse_failure(
        path, fmt::format("[gate.env] {} = {} carries a render token - [gate.env] is literal (it "
                          "rides every worker, fabric or not); tokens belong in [fabric.env]\n",
                          key, read::quoted(value))));
  }
  // Takes the record by value and hands the same one back, so the check can end parse_in_place as
  // its return value.
  return cfg;
}

// The first list is matched whole and the second as prefixes: "HOMEBREW" is not reserved though it
// begins with HOME, "LD_PRELOAD" is, and "ld_preload" is not.
bool is_reserved_env_key(std::string_view key) {
  for (std::string_view exact : {"HOME", "USER", "SHELL", "TMPDIR", "LOGNAME"}) {
    if (key == exact) return true;
  }
  for (std::string_view prefix : {"DYLD_", "LD_", "MEROVANE_", "_MEROVANE_"}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Adds two exact names to the general rule, so "CARGO_TARGET_DIR" is reserved here while
// "CARGO_TARGET_DIR_X" and "CARGO_HOME" are not.
bool is_reserved_cache_env_key(std::string_view key) {
  return is_reserved_env_key(key) || key == "CARGO_INCREMENTAL" || key == "CARGO_TARGET_DIR";
}

// The order of the four passes is part of the result. With state "/s/{jobs}" and 4 jobs,
// "{state}/{jobs}" becomes "/s/{jobs}/{jobs}" and then "/s/4/4"; a pool path containing "{tree}"
// keeps it, because that pass is already over.
std::string expand_path_template(std::string_view text, const std::filesystem::path& tree,
                                 const std::filesystem::path& pool,
                                 const std::filesystem::path& state, unsigned jobs) {
  // Paths go in as their native text, with no quoting or normalising, so a trailing slash in
  // `tree` stays in the result.
  std::string out = core::text::replace_all(text, "{tree}", tree.native());
  out = core::text::replace_all(out, "{pool}", pool.native());
  out = core::text::replace_all(out, "{state}", state.native());
  return core::text::replace_all(out, "{jobs}", fmt::format("{}", jobs));
}

}  // namespace merovane::core::config
