/*
 * Works on the text of `authorized_keys` in memory: opening a wall takes the forced command off
 * one member's line and saves that line in a record, and closing looks the key up again by its
 * body and puts the saved line back. Each step takes text and gives back new text or none, so
 * reading and writing the file is the caller's part. The record travels between the two steps as
 * JSON. restore_key_line does not compare the record's fields with each other, so a record that
 * was read back belongs before opened_record_problem first.
 */
#include "core/wall/key_lines.h"

#include <fmt/format.h>

#include "proto/json/value.h"
#include "proto/json_writer.h"

namespace merovane::core::wall {
namespace {

// A test of the beginning only. A field such as `command="..."` fails it, which is how an options
// field is told from a key type.
bool is_key_type_field(std::string_view field) {
  return field.starts_with("ssh-") || field.starts_with("ecdsa-") || field.starts_with("sk-");
}

bool key_blank(char c) { return c == ' ' || c == '\t'; }

// The field starting at `i` after blanks; `i` moves past it.
std::string_view next_key_field(std::string_view line, std::size_t& i) {
  while (i < line.size() && key_blank(line[i])) ++i;
  // At the end of the line this equals the line's size and the field comes out empty, which
  // callers take as "no field left".
  const std::size_t begin = i;
  while (i < line.size() && !key_blank(line[i])) ++i;
  return line.substr(begin, i - begin);
}

}  // namespace

std::string forced_command_prefix(std::string_view member) {
  // The closing quote belongs to the prefix: without it the prefix for "al" would also match the
  // line of "alice".
  return fmt::format("command=\"{} gate --member {}\"", kGateProgram, member);
}

std::optional<std::string> key_body_of_line(std::string_view line) {
  std::size_t i = 0;
  std::string_view first = next_key_field(line, i);
  if (first.empty() || first.starts_with('#')) return std::nullopt;
  if (!is_key_type_field(first)) {
    // An options field, as sshd reads it: blanks inside double quotes do not end it, and a
    // quoted value (a member name, say) that looks like a key type is not taken for one.
    std::size_t j = 0;
    while (j < line.size() && key_blank(line[j])) ++j;
    // The scan starts again from the first non-blank, because next_key_field stops at any blank.
    // For `command="a b" ssh-rsa AAAA` it had ended after `command="a`; this loop ends at the
    // blank after the closing quote, so the next field is `ssh-rsa`.
    bool quoted = false;
    for (; j < line.size(); ++j) {
      const char c = line[j];
      // An escaped quote is stepped over as a pair, so it does not end the value. A backslash
      // before any other character is an ordinary one.
      if (quoted && c == '\\' && j + 1 < line.size() && line[j + 1] == '"') {
        ++j;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && key_blank(c)) {
        break;
      }
    }
    i = j;
    std::string_view type = next_key_field(line, i);
    // An unclosed quote carries the scan to the end of the line, so the type is empty here and the
    // line gives none.
    if (!is_key_type_field(type)) return std::nullopt;
  }
  std::string_view body = next_key_field(line, i);
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

std::vector<std::string> split_key_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a line that ended in a line feed loses its carriage return; a last line without one
    // keeps it. Blank lines stay as empty strings, so "a\r\n\nb" gives "a", "" and "b", and
    // joining them gives "a\n\nb\n".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string join_key_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string opened_json(const Opened& record) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("member").value(record.member);
  w.key("blob").value(record.blob);
  w.key("line").value(record.line);
  w.end_object();
  return w.take();
}

tl::expected<Opened, std::string> parse_opened(std::string_view text) {
  auto value = proto::json::parse(text);
  if (!value) return tl::unexpected(value.error());
  if (!value->is_object()) {
    return tl::unexpected(
        fmt::format("invalid type: {}, expected struct Opened", value->describe()));
  }
  Opened out;
  // `seen`, `kKeys` and `slots` share one index, so their order must stay the same. Members with
  // other keys match none of them and are ignored.
  bool seen[3] = {false, false, false};
  constexpr std::string_view kKeys[3] = {"member", "blob", "line"};
  std::string* slots[3] = {&out.member, &out.blob, &out.line};
  for (const auto& m : value->members) {
    for (int k = 0; k < 3; ++k) {
      if (m.key != kKeys[k]) continue;
      if (seen[k]) return tl::unexpected(fmt::format("duplicate field `{}`", kKeys[k]));
      if (m.value.kind != proto::json::Value::Kind::kString) {
        return tl::unexpected(
            fmt::format("invalid type: {}, expected a string", m.value.describe()));
      }
      seen[k] = true;
      *slots[k] = m.value.text;
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (!seen[k]) return tl::unexpected(fmt::format("missing field `{}`", kKeys[k]));
  }
  return out;
}

std::optional<std::string> opened_record_problem(const Opened& record, std::string_view member) {
  if (record.member != member) {
    return fmt::format("the record names member '{}', not '{}' - refusing to write it back",
                       record.member, member);
  }
  if (!record.line.starts_with(forced_command_prefix(member))) {
    return std::string(
        "the record's line does not carry the member's forced command - refusing to write it back");
  }
  // A line break inside the line would make the restored text gain a further key line that no
  // check here has looked at.
  if (record.line.find_first_of("\r\n") != std::string::npos) {
    return std::string("the record's line spans several lines - refusing to write it back");
  }
  // A line without a key body yields none, which is unequal to every blob, the empty one included.
  if (key_body_of_line(record.line) != record.blob) {
    return std::string("the record's blob is not its line's key - refusing to write it back");
  }
  return std::nullopt;
}

std::optional<OpenedText> find_member_key_lines(std::string_view text, std::string_view member) {
  const std::string prefix = forced_command_prefix(member);
  std::vector<std::string> lines = split_key_lines(text);
  for (auto& line : lines) {
    if (!line.starts_with(prefix)) continue;
    auto body = key_body_of_line(line);
    // The search ends at the first line with the prefix, even if a later one could be opened.
    if (!body) return std::nullopt;
    OpenedText out;
    // The record has to copy the line before the erase below changes it in place.
    out.record = Opened{std::string(member), *body, line};
    // `<prefix>,no-pty ssh-rsa AAAA` becomes `no-pty ssh-rsa AAAA`. Without a comma the blank
    // before the type stays, which key_body_of_line skips when the wall is closed.
    std::size_t cut = prefix.size();
    while (cut < line.size() && line[cut] == ',') ++cut;
    line.erase(0, cut);
    out.text = join_key_lines(lines);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> restore_key_line(std::string_view text, const Opened& record) {
  std::vector<std::string> lines = split_key_lines(text);
  for (auto& line : lines) {
    // The body is what still identifies the line once its prefix is gone. The whole line is
    // replaced, so options or a trailing comment edited in the meantime give way to the saved
    // ones.
    if (key_body_of_line(line) == record.blob) {
      line = record.line;
      return join_key_lines(lines);
    }
  }
  return std::nullopt;
}

}  // namespace merovane::core::wall
