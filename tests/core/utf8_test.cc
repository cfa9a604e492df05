// Reading bytes as UTF-8: the strict check and the lossy decoding that program output, ssh's
// words and file contents go through.
#include "core/text/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace merovane::core::text {
namespace {

TEST(Utf8Lossy, MaximalSubpartsAreReplaced) {
  struct Case {
    std::string bytes, text;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Case cases[] = {
      {"", ""},
      {"ok \xe2\x82\xac \xf0\x9f\x98\x80", "ok \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xe2\x82", r},                      // truncated sequence: one
      {"\xe2\x82x", r + "x"},               // cut short by an ASCII byte
      {"\xff\xfe", r + r},                  // two stray bytes: two
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xc0\xaf", r + r},                  // overlong
      {"\xe0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf0\x9f\x98", r},                  // four-byte form cut short: one
      {"a\x80" "b", "a" + r + "b"},         // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

// Program output (git's messages, ssh's last words) is trimmed of every Unicode space, and a
// broken byte at either end is text, not space.
TEST(TrimUnicodeSpace, BothEndsOfWellFormedAndBrokenText) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  word  ", "word"},
      {"\u00a0\u3000word\u2009\u0085", "word"},
      {"a b", "a b"},
      {"\u00a0\xff\u00a0", "\xff"},
      {"x\xe2\x80", "x\xe2\x80"},                 // a cut sequence at the end stays
      {"\xe2\x80\x8a word", "word"},  // U+200A in bytes
      {"\u200aword\u200a", "word"},
      {"\u200bword", "\u200bword"},  // zero width space is not white space
      {"\xc2\xa0\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace merovane::core::text
