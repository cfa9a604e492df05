#include "core/text/escape.h"

#include <gtest/gtest.h>

#include "core/log/format.h"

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
      {"neighbours of the ranges stay", "\u200d\u2027\u202f\u2065\u206a",
       "\u200d\u2027\u202f\u2065\u206a", "\u200d\u2027\u202f\u2065\u206a"},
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

TEST(EscapeControls, HiddenControlsAreExactlyTheListedOnes) {
  std::size_t hidden = 0;
  for (char32_t cp = 0; cp < 0x3000; ++cp) hidden += is_hidden_control(cp) ? 1 : 0;
  // C0 (32), DEL and C1 (33), U+2028/9, U+200E/F, U+202A-E (5), U+2066-9 (4).
  EXPECT_EQ(hidden, 32u + 33u + 2u + 2u + 5u + 4u);
  EXPECT_FALSE(is_hidden_control(U'\U0001F600'));
}

}  // namespace
}  // namespace merovane::core::text
