#include "core/text/escape.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>


#include "core/log/format.h"
#include "tests/support/process.h"

namespace merovane::core::text {
namespace {

TEST(EscapeControls, OneRuleForEveryText) {
  struct Case {
    const char* name;
    std::string in;
    std::string plain;   ///< as texts for people show it
    std::string quoted;  ///< the quoted form of span fields
  };
  const Case cases[] = {
      {"printable text, non-ASCII included", "Olga's Mac — ü 日本", "Olga's Mac — ü 日本",
       "Olga's Mac — ü 日本"},
      {"short forms", "a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td"},
      {"other C0 and DEL", std::string("\0\x01\x1b[31m\x7f", 8), "\\0\\u{1}\\u{1b}[31m\\u{7f}",
       "\\0\\u{1}\\u{1b}[31m\\u{7f}"},
      {"C1 controls", "\xc2\x80 \xc2\x85 \xc2\x9b" "31m \xc2\x9f",
       "\\u{80} \\u{85} \\u{9b}31m \\u{9f}", "\\u{80} \\u{85} \\u{9b}31m \\u{9f}"},
      {"the first characters past C1 stay", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9",
       "\xc2\xa0\xc2\xa9"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c",
       "a\\u{2028}b\\u{2029}c"},
      {"directional marks", "\u200e\u200f", "\\u{200e}\\u{200f}", "\\u{200e}\\u{200f}"},
      {"embeddings and overrides", "\u202a\u202b\u202c\u202d\u202eevil",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}evil",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}evil"},
      {"isolates", "\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}",
       "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"neighbours of the ranges stay", "\u200a\u2027\u202f\u2065\u2070",
       "\u200a\u2027\u202f\u2065\u2070", "\u200a\u2027\u202f\u2065\u2070"},
      {"invisible format characters", "a\u200bb\ufeffc\u00add\u061ce\u2060f",
       "a\\u{200b}b\\u{feff}c\\u{ad}d\\u{61c}e\\u{2060}f",
       "a\\u{200b}b\\u{feff}c\\u{ad}d\\u{61c}e\\u{2060}f"},
      {"bytes that are not UTF-8", "a\xff\xc2" "b", "a\\xff\\xc2b", "a\\xff\\xc2b"},
      {"quotes and backslashes", "say \"hi\" \\o/", "say \"hi\" \\o/",
       "say \\\"hi\\\" \\\\o/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.in), c.plain) << c.name;
    EXPECT_EQ(escape_controls(c.in, true), c.quoted) << c.name;
    // The log's text form is the same rule.
    EXPECT_EQ(telemetry::escape_control(c.in), c.plain) << c.name;
  }
}

TEST(EscapeControls, ANameListNeverReadsAsMoreNames) {
  EXPECT_EQ(name_list({}), "");
  EXPECT_EQ(name_list({"member ann"}), "member ann");
  EXPECT_EQ(name_list({"client ci-runner, member bob", "member ann"}),
            "client ci-runner\\u{2c} member bob, member ann");
  EXPECT_EQ(name_list({"m\ufe00ember bob\n"}), "m\\u{fe00}ember bob\\n");
}

// Python's Unicode database as the independent judge: every control, format character and
// line or paragraph separator of the whole code space is hidden, and nothing is hidden that is
// an ordinary assigned character, apart from the few that draw as nothing. A range dropped,
// cut short, made too wide or put out of order in the lookup shows as the code points it
// misjudges.
TEST(EscapeControls, HiddenControlsAreTheFormatCharactersOfTheUnicodeDatabase) {
  // One line per run of code points of one class: "first last h" for what must be hidden,
  // "first last u" for what the database has not assigned (either way), "first last v" for
  // what must show; surrogates are left out.
  const char* script = R"(
import unicodedata
def kind(cp):
    c = unicodedata.category(chr(cp))
    if c in ("Cc", "Cf", "Zl", "Zp"): return "h"
    if c == "Cs": return None
    return "u" if c == "Cn" else "v"
run = None
for cp in range(0x110000):
    k = kind(cp)
    if run and run[2] == k and run[1] == cp - 1:
        run[1] = cp
        continue
    if run and run[2]: print(run[0], run[1], run[2])
    run = [cp, cp, k]
if run[2]: print(run[0], run[1], run[2])
)";
  const merovane::testing::RunResult db =
      merovane::testing::run({"/usr/bin/python3", "-c", script});
  ASSERT_EQ(db.status, 0) << db.err;
  // What draws as nothing, assigned or not, though its category is another.
  struct Span {
    char32_t first, last;
  };
  const Span draws_as_nothing[] = {
      {0x034F, 0x034F}, {0x115F, 0x1160}, {0x17B4, 0x17B5}, {0x180B, 0x180D},
      {0x180F, 0x180F}, {0x2800, 0x2800}, {0x3164, 0x3164}, {0xFE00, 0xFE0F},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1D159, 0x1D159}, {0xE0000, 0xE0FFF},
  };
  const auto blank = [&](char32_t cp) {
    for (const Span& s : draws_as_nothing) {
      if (cp >= s.first && cp <= s.last) return true;
    }
    return false;
  };
  std::istringstream runs(db.out);
  std::uint32_t first = 0, last = 0, covered = 0;
  std::string kind;
  int misjudged = 0;
  while (runs >> first >> last >> kind) {
    for (std::uint32_t cp = first; cp <= last; ++cp) {
      ++covered;
      if (kind == "u" && !blank(cp)) continue;
      const bool want = kind == "h" || blank(cp);
      if (is_hidden_control(cp) == want) continue;
      if (++misjudged <= 20) {
        ADD_FAILURE() << "U+" << std::hex << std::uppercase << cp << " (" << kind << ") is "
                      << (want ? "shown" : "hidden");
      }
    }
  }
  EXPECT_EQ(misjudged, 0);
  // The whole code space but the 2048 surrogates was judged.
  EXPECT_EQ(covered, 0x110000u - 0x800u);
}

}  // namespace
}  // namespace merovane::core::text
