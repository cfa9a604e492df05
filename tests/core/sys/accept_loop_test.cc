#include "core/sys/accept_loop.h"

#include <gtest/gtest.h>

namespace merovane::core::sys {
namespace {

using std::chrono::milliseconds;

TEST(AcceptFailureLog, TheFirstFailureThenAtMostOneLinePerPeriodCountingEveryFailure) {
  // Failures every 100 ms for 2.5 s (a paused accept loop out of descriptors), then a quiet
  // spell, then one more.
  FailureLog log(milliseconds(1000));
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  struct Line {
    long at_ms;
    std::uint64_t count;
  };
  std::vector<Line> lines;
  std::uint64_t failures = 0;
  auto fail_at = [&](long ms) {
    ++failures;
    if (auto n = log.failed(t0 + milliseconds(ms))) lines.push_back({ms, *n});
  };
  for (long ms = 0; ms <= 2500; ms += 100) fail_at(ms);
  fail_at(60000);
  ASSERT_EQ(lines.size(), 4u);
  const Line expected[] = {{0, 1}, {1000, 10}, {2000, 10}, {60000, 6}};
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].at_ms, expected[i].at_ms) << i;
    EXPECT_EQ(lines[i].count, expected[i].count) << i;
    counted += lines[i].count;
  }
  EXPECT_EQ(counted, failures) << "every failure is counted in some line";
}

}  // namespace
}  // namespace merovane::core::sys
