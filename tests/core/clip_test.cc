#include "core/text/clip.h"

#include <gtest/gtest.h>

#include "core/text/utf8.h"

namespace merovane::core::text {
namespace {

TEST(ClipText, CutsVisiblyWithinTheLimitAndNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {std::string(40, 'a'), 30, std::string(12, 'a') + "... [28 bytes cut]"},
      // The marker is sized for the whole text's byte count, so the result stays within max.
      {std::string(1000, 'b'), 30, std::string(10, 'b') + "... [990 bytes cut]"},
      // A limit below the marker's size keeps only the head.
      {std::string(100, 'c'), 5, "ccccc"},
      // Head ends inside the euro sign: back up to its start.
      {"ab" + euro + std::string(40, 'z'), 22, "ab... [43 bytes cut]"},
  };
  for (const auto& k : cases) {
    const std::string got = clip_text(k.text, k.max);
    EXPECT_EQ(got, k.want) << k.text.size() << " into " << k.max;
    EXPECT_LE(got.size(), k.max);
    EXPECT_TRUE(is_valid_utf8(got));
    EXPECT_EQ(needs_clip(k.text, k.max), got != k.text);
  }
}

}  // namespace
}  // namespace merovane::core::text
