/*
 * Checks the wait times between attempts: the base grows by half each time up to a cap, a random
 * factor spreads it, and a link that lasted long enough starts it over. Where an exact value
 * matters the draw is passed in as a lambda, and other tests use the default draw. Each test
 * starts from fresh objects, because next_delay changes both current and attempts.
 */
#include "core/wire/backoff.h"

#include <gtest/gtest.h>

namespace merovane::core::wire {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Duration secs(double s) { return Duration(static_cast<std::int64_t>(s * 1e9)); }

TEST(Backoff, ExactSequenceWithoutJitter) {
  ExponentialBackoff b;
  b.jitter = 0;
  int draws = 0;
  auto draw = [&] {
    ++draws;
    return std::uint64_t{0};
  };
  // 51.2578125 * 1.5 would be about 76.89, so the tenth base is already the cap of 60. With no
  // jitter the draw must not even be called.
  const double bases[] = {2, 3, 4.5, 6.75, 10.125, 15.1875, 22.78125, 34.171875, 51.2578125, 60, 60};
  for (double base : bases) EXPECT_EQ(b.next_delay(draw), secs(base));
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(b.current, seconds(60));
  EXPECT_EQ(b.attempts, 11u);
}

TEST(Backoff, JitterBounds) {
  ExponentialBackoff fresh;
  Duration first = fresh.next_delay();
  EXPECT_GE(first, milliseconds(1600));
  EXPECT_LT(first, milliseconds(2400));
  EXPECT_EQ(fresh.current, seconds(3));
  EXPECT_EQ(fresh.attempts, 1u);

  // The extremes of the draw: U = 0 gives 0.8 times the base, the largest U just under 1.2.
  ExponentialBackoff lo, hi;
  EXPECT_EQ(lo.next_delay([] { return std::uint64_t{0}; }), milliseconds(1600));
  Duration top = hi.next_delay([] { return ~std::uint64_t{0}; });
  EXPECT_GT(top, milliseconds(2399));
  EXPECT_LE(top, milliseconds(2400));  // 2.4 * (1 - 2^-53), rounded to whole nanoseconds

  ExponentialBackoff late;
  for (int i = 0; i < 12; ++i) late.next_delay();
  EXPECT_EQ(late.current, seconds(60));
  for (int i = 0; i < 200; ++i) {
    Duration w = late.next_delay();
    EXPECT_GE(w, seconds(48));
    EXPECT_LE(w, seconds(60));
  }
  // The upper half is cut at max.
  EXPECT_EQ(late.next_delay([] { return ~std::uint64_t{0}; }), seconds(60));
}

TEST(Backoff, FloorAndZero) {
  ExponentialBackoff b;
  b.current = Duration::zero();
  EXPECT_EQ(b.next_delay(), milliseconds(50));
  EXPECT_EQ(apply_jitter(seconds(5), 0), seconds(5));
  // A fraction of 3 with U = 0 gives the factor 1 - 3 = -2, and the negative wait is clamped to
  // zero.
  EXPECT_EQ(apply_jitter(seconds(5), 3.0, [] { return std::uint64_t{0}; }), Duration::zero());
}

TEST(Backoff, ResetRule) {
  ExponentialBackoff b;
  for (int i = 0; i < 4; ++i) b.next_delay();
  b.link_ended(seconds(60));  // exactly a minute is not "more than"
  EXPECT_EQ(b.attempts, 4u);
  EXPECT_EQ(b.current, secs(10.125));
  b.link_ended(seconds(61));
  EXPECT_EQ(b.attempts, 0u);
  EXPECT_EQ(b.current, seconds(2));
}

}  // namespace
}  // namespace merovane::core::wire
