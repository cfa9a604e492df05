#pragma once
// The hardened key lines of `authorized_keys` and the wall record that saves one while its
// forced command is lifted for a ceremony.
//
//   auto opened = core::wall::find_member_key_lines(text, "alice");   // open
//   auto closed = core::wall::restore_key_line(text, record);          // close

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::core::wall {

/// The program path as hardened key lines write it; sshd's shell expands "$HOME".
inline constexpr std::string_view kGateProgram = "$HOME/.merovane/bin/merovaned";

/// `command="$HOME/.merovane/bin/merovaned gate --member <member>"`: the opening bytes of the
/// member's hardened line.
std::string forced_command_prefix(std::string_view member);

/// The base64 body of a key line: the field after the key type (a field beginning "ssh-",
/// "ecdsa-" or "sk-"). The key type is the first field, or the first after the options field,
/// whose double-quoted values may hold blanks. None for lines without a type or a body.
std::optional<std::string> key_body_of_line(std::string_view line);

/// Lines split at line feeds, a carriage return before each dropped, no empty last line.
std::vector<std::string> split_key_lines(std::string_view text);
/// Lines joined with line feeds, one after the last (empty text for no lines).
std::string join_key_lines(const std::vector<std::string>& lines);

/// The wall record of an open wall: the member, its key body and its line as it was.
struct Opened {
  std::string member;
  std::string blob;
  std::string line;
  bool operator==(const Opened&) const = default;
};

/// The record as compact JSON, keys member, blob, line.
std::string opened_json(const Opened& record);
/// Reads a record; the error names the problem ("struct Opened" for type errors).
tl::expected<Opened, std::string> parse_opened(std::string_view text);
/// Why a record may not be written back for `member`: none when its member matches, its line
/// carries the member's forced command and its blob is that line's key body.
std::optional<std::string> opened_record_problem(const Opened& record, std::string_view member);

struct OpenedText {
  std::string text;
  Opened record;
};

/// Lifts the forced command from the member's first hardened line (with the "," after it):
/// none when no line begins with the prefix, or the first that does has no key body.
std::optional<OpenedText> find_member_key_lines(std::string_view text, std::string_view member);

/// Puts the record's line back in place of the first line holding its key body; none when no
/// line holds it (the key was deleted while the wall was open, and stays deleted).
std::optional<std::string> restore_key_line(std::string_view text, const Opened& record);

}  // namespace merovane::core::wall
