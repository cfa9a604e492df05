// Reading bytes as UTF-8: the strict check and the lossy decoding that program output, ssh's
// words and file contents go through.
#include "core/text/utf8.h"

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

}  // namespace
}  // namespace merovane::core::text
