#pragma once

// Comparing outputs that may be large. Header-only.
//
//   EXPECT_TRUE(same_bytes(book.out["big"], slurp(dir / "out.log"))) << "big";
//
// gtest's EXPECT_EQ on two strings prints both and, when they hold newlines, a line diff whose
// cost grows with the product of their line counts: two 700 kB outputs that differ took minutes
// and tens of gigabytes. A failing test must say where the bytes part, in a few lines, at once.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace merovane::testing {

/// `bytes` with everything but printable ASCII escaped, for one line of a failure message.
inline std::string escaped_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) {
    if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\\') {
      out += "\\\\";
    } else if (ch >= 0x20 && ch < 0x7f) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("\\x{:02x}", ch);
    }
  }
  return out;
}

/// Success when `got` holds exactly `want`; otherwise a failure that gives both sizes, the first
/// offset where they differ and up to `context` bytes of each from a little before it.
inline ::testing::AssertionResult same_bytes(std::string_view got, std::string_view want,
                                             std::size_t context = 48) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const std::size_t at = static_cast<std::size_t>(parted.first - got.begin());
  const std::size_t from = at - std::min(at, context / 4);
  auto around = [&](std::string_view s) {
    return from >= s.size() ? std::string("(ends before)") : escaped_bytes(s.substr(from, context));
  };
  return ::testing::AssertionFailure()
         << fmt::format("got {} bytes, want {}; they differ first at offset {}\n"
                        "  got  from {}: {}\n  want from {}: {}",
                        got.size(), want.size(), at, from, around(got), from, around(want));
}

}  // namespace merovane::testing
