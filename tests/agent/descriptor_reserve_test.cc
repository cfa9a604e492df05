#include "agent/jobs/descriptor_reserve.h"

#include <gtest/gtest.h>

namespace merovane::agent::jobs {
namespace {

/// A reserve over descriptors the test sets, with a clock it moves.
struct ReserveWorld {
  std::size_t open = 20;
  std::uint64_t limit = 100;
  int listings = 0;
  DescriptorReserve::Clock::time_point now{};
  DescriptorReserve reserve{DescriptorReserve::Sources{
      [this]() -> std::optional<std::size_t> {
        ++listings;
        return open;
      },
      [this] { return limit; }, [this] { return now; }}};
};

TEST(DescriptorReserve, AStartIsRefusedWhenItAndTheRunningJobsExitRecordsWouldNotFit) {
  struct Case {
    const char* name;
    std::size_t open;
    std::uint64_t limit;
    std::size_t running;
    bool admitted;
  };
  // A start needs 16, and each running job 2 for its exit record.
  const Case cases[] = {
      {"room to spare", 20, 100, 0, true},
      {"exactly enough", 84, 100, 0, true},
      {"one short", 85, 100, 0, false},
      {"running jobs' records take the room", 20, 100, 33, false},
      {"running jobs' records fit", 20, 100, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReserveWorld w;
    w.open = c.open;
    w.limit = c.limit;
    auto refused = w.reserve.admit(c.running);
    EXPECT_EQ(!refused, c.admitted);
    if (refused) {
      EXPECT_EQ(*refused, "worker at its descriptor limit: " + std::to_string(c.open) +
                              " of " + std::to_string(c.limit) + " in use");
    }
  }
}

TEST(DescriptorReserve, ABurstOfStartsListsTheDescriptorsRarelyAndCountsWhatItAdmitted) {
  ReserveWorld w;
  w.open = 20;
  w.limit = 100;
  // Starts in quick succession share one listing; each one admitted counts as holding
  // descriptors, so the burst is stopped before the limit even without a new listing.
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += w.reserve.admit(0) ? 0 : 1;
  EXPECT_EQ(w.listings, 1);
  EXPECT_EQ(admitted, 9);  // 20 + 9 * 8 = 92: the tenth would leave less than 16
  // Near the limit a refusal costs no listing until some time has passed ...
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(w.reserve.admit(0));
  EXPECT_EQ(w.listings, 1);
  // ... and then a listing tells how many are really in use: still too many, ...
  w.open = 90;
  w.now += w.reserve.min_recount;
  EXPECT_TRUE(w.reserve.admit(0));
  EXPECT_EQ(w.listings, 2);
  // ... or fewer, once jobs ended.
  w.open = 30;
  w.now += w.reserve.min_recount;
  EXPECT_FALSE(w.reserve.admit(0));
  EXPECT_EQ(w.listings, 3);
  // Far from the limit the count is taken again once it is old.
  EXPECT_FALSE(w.reserve.admit(0));
  EXPECT_EQ(w.listings, 3);
  w.now += w.reserve.recount_after;
  EXPECT_FALSE(w.reserve.admit(0));
  EXPECT_EQ(w.listings, 4);
}

TEST(DescriptorReserve, DescriptorsThatCannotBeCountedCountAsAllInUse) {
  DescriptorReserve reserve{DescriptorReserve::Sources{
      []() -> std::optional<std::size_t> { return std::nullopt; }, [] { return 64; },
      [] { return DescriptorReserve::Clock::time_point{}; }}};
  auto refused = reserve.admit(0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "worker at its descriptor limit: 64 of 64 in use");
}

}  // namespace
}  // namespace merovane::agent::jobs
