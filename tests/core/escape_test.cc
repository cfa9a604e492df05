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

TEST(EscapeControls, HiddenControlsAreExactlyTheListedOnes) {
  // Each range's first and last code point and its outside neighbours, by the range's kind.
  struct Case {
    char32_t cp;
    bool hidden;
    const char* what;
  };
  const Case cases[] = {
      {0x1F, true, "C0"},           {0x20, false, "space"},
      {0x7E, false, "tilde"},       {0x7F, true, "DEL"},
      {0x9F, true, "C1"},           {0xA0, false, "no-break space"},
      {0xAC, false, "not sign"},    {0xAD, true, "soft hyphen"},
      {0xAE, false, "registered"},  {0x34E, false, "combining mark"},
      {0x34F, true, "grapheme joiner"},
      {0x5FF, false, "before Arabic number signs"},
      {0x600, true, "Arabic number sign"},
      {0x605, true, "Arabic number mark above"},
      {0x606, false, "Arabic cube root"},
      {0x61B, false, "Arabic semicolon"},
      {0x61C, true, "Arabic letter mark"},
      {0x61D, false, "after the Arabic letter mark"},
      {0x6DD, true, "end of ayah"},  {0x70F, true, "Syriac abbreviation mark"},
      {0x890, true, "Arabic pound mark above"},
      {0x8E2, true, "Arabic disputed end of ayah"},
      {0x115E, false, "Hangul letter"},
      {0x115F, true, "Hangul choseong filler"},
      {0x1160, true, "Hangul jungseong filler"},
      {0x180E, true, "Mongolian vowel separator"},
      {0x200A, false, "hair space"},
      {0x200B, true, "zero width space"},
      {0x200C, true, "zero width non-joiner"},
      {0x200D, true, "zero width joiner"},
      {0x200E, true, "left-to-right mark"},
      {0x200F, true, "right-to-left mark"},
      {0x2010, false, "hyphen"},
      {0x2027, false, "hyphenation point"},
      {0x2028, true, "line separator"},
      {0x2029, true, "paragraph separator"},
      {0x202E, true, "right-to-left override"},
      {0x202F, false, "narrow no-break space"},
      {0x205F, false, "medium mathematical space"},
      {0x2060, true, "word joiner"},
      {0x2064, true, "invisible plus"},
      {0x2065, false, "unassigned"},
      {0x2066, true, "left-to-right isolate"},
      {0x2069, true, "pop directional isolate"},
      {0x206A, true, "inhibit symmetric swapping"},
      {0x206F, true, "nominal digit shapes"},
      {0x2070, false, "superscript zero"},
      // Characters that draw as nothing at all: a name made of them shows as blank.
      {0x17B3, false, "Khmer letter before the inherent vowels"},
      {0x17B4, true, "Khmer vowel inherent aq"},
      {0x17B5, true, "Khmer vowel inherent aa"},
      {0x27FF, false, "long rightwards squiggle arrow"},
      {0x2800, true, "Braille pattern blank"},
      {0x2801, false, "Braille pattern dots-1"},
      {0x1D158, false, "musical symbol notehead black"},
      {0x1D159, true, "musical symbol null notehead"},
      {0x3164, true, "Hangul filler"},
      {0x3165, false, "Hangul letter"},
      {0xFEFE, false, "before the byte order mark"},
      {0xFEFF, true, "zero width no-break space"},
      {0xFFA0, true, "halfwidth Hangul filler"},
      {0xFFF9, true, "interlinear annotation anchor"},
      {0xFFFB, true, "interlinear annotation terminator"},
      {0xFFFC, false, "object replacement"},
      {0x110BD, true, "Kaithi number sign"},
      {0x13430, true, "Egyptian hieroglyph joiner"},
      {0x1BCA0, true, "shorthand format letter overlap"},
      {0x1D173, true, "musical symbol begin beam"},
      {0x1D17A, true, "musical symbol end phrase"},
      {0x1F600, false, "emoji"},
      {0xE0001, true, "language tag"},
      {0xE0020, true, "tag space"},
      {0xE007F, true, "cancel tag"},
      // Variation selectors and the unassigned points beside them draw as nothing next to a
      // letter: "m" U+FE00 "ember" reads as "member".
      {0x180A, false, "Mongolian nirugu"},
      {0x180B, true, "Mongolian free variation selector one"},
      {0x180D, true, "Mongolian free variation selector three"},
      {0x180F, true, "Mongolian free variation selector four"},
      {0x1810, false, "Mongolian digit zero"},
      {0xFDFF, false, "before the variation selectors"},
      {0xFE00, true, "variation selector 1"},
      {0xFE0F, true, "variation selector 16"},
      {0xFE10, false, "presentation form for vertical comma"},
      {0xFFEF, false, "before the specials"},
      {0xFFF0, true, "unassigned special"},
      {0xFFF8, true, "last unassigned special"},
      {0xDFFFF, false, "before the tags block"},
      {0xE0000, true, "unassigned, first of the tags block"},
      {0xE0002, true, "unassigned tag"},
      {0xE001F, true, "last unassigned before tag space"},
      {0xE0080, true, "unassigned after the tags"},
      {0xE0100, true, "variation selector 17"},
      {0xE01EF, true, "variation selector 256"},
      {0xE0FFF, true, "last of the block"},
      {0xE1000, false, "after the block"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_hidden_control(c.cp), c.hidden)
        << c.what << " U+" << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace merovane::core::text
