#pragma once
// How every text meant for a person (a refusal, a status line, the log's text form, doctor)
// shows what someone else chose: a client id, a job id, a member's reason. One member's text
// reaches another member's terminal, so nothing in it may move the cursor, recolour the screen,
// start a new line or turn the rest of the line around. Machine forms (the audit log's JSON, the
// id fields of messages) keep the bytes and are not written through this.

#include <string>
#include <string_view>
#include <vector>

namespace merovane::core::text {

/// Whether `cp` is written out rather than shown: the C0 controls, DEL, the C1 controls, the
/// line and paragraph separators (U+2028, U+2029), every format character (the bidirectional
/// marks, embeddings, overrides and isolates, the zero-width characters, the byte order mark,
/// the soft hyphen, the Arabic, Syriac, Mongolian and other format marks, tag characters), and
/// the characters that draw as nothing (the grapheme joiner U+034F, the Hangul fillers, the
/// Khmer inherent vowels U+17B4 and U+17B5, the blank Braille pattern U+2800, U+1D159, the
/// variation selectors U+180B-180D, U+180F, U+FE00-FE0F and U+E0100-E01EF, the unassigned
/// U+FFF0-FFF8 and the unassigned rest of U+E0000-E0FFF).
bool is_hidden_control(char32_t cp);

/// `text` with every hidden control written out: NUL, line feed, carriage return and tab as \0,
/// \n, \r and \t, the others as \u{..} with the code point in lower-case hexadecimal, and each
/// byte that does not begin well-formed UTF-8 as \x.. . With `quote`, `"` and `\` also get a
/// backslash before them (the quoted form the log's span fields use).
std::string escape_controls(std::string_view text, bool quote = false);

/// `names` joined by ", " for a person: each with its controls written out, and each comma of a
/// name as \u{2c}, so that a name such as "ci-runner, member bob" never reads as two.
std::string name_list(const std::vector<std::string>& names);

/// Whether escape_controls(text) is `text` itself: well-formed UTF-8 without a hidden control.
/// Names that go into a line field by field (a verdict, a lease) are refused unless they are.
bool shows_as_is(std::string_view text);

}  // namespace merovane::core::text
