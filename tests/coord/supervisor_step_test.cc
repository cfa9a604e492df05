// The reconnect policy, step by step: waits, the cap after an up link fell, backoff reset,
// repair decisions and outage counting.
#include "coord/supervisor_step.h"

#include "coord/daemon_repair.h"

#include <gtest/gtest.h>

namespace merovane::coord {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Jitter factor exactly 1: u = 0.5.
std::uint64_t middle() { return std::uint64_t{1} << 63; }

// One ended session as a table row, in plain seconds; run_case turns it into a SessionEnd. Rows
// that leave out at_s all end at time zero, which is enough where elapsed time plays no part.
struct End {
  double length_s;
  LinkKind kind;
  bool was_up = false;
  bool announced = false;
  double at_s = 0;  // seconds after the start of the test's clock
  double reached_s = -1;  // how long the session took to be welcomed; -1: never was
};

// What the policy must answer to the session end at the same index.
struct Expect {
  double wait_s;
  bool repair = false;
};

// Ends are fed in order through one state, so each row's expectation depends on all the rows
// before it.
struct Case {
  const char* name;
  std::vector<End> ends;
  std::vector<Expect> expect;
};

// Starts from a fresh state with the default timing and threads it through each step. With the
// jitter factor at 1, the expected waits are exact.
void run_case(const Case& c) {
  const Timing t;
  SupervisorState s = SupervisorState::fresh(t);
  const Clock::time_point zero{};
  ASSERT_EQ(c.ends.size(), c.expect.size()) << c.name;
  for (std::size_t i = 0; i < c.ends.size(); ++i) {
    const End& e = c.ends[i];
    SessionEnd end;
    end.length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(e.length_s));
    end.kind = e.kind;
    end.was_up = e.was_up;
    end.announced = e.announced;
    // A negative value leaves reached_in empty, which is different from a session welcomed after 0
    // s.
    if (e.reached_s >= 0) {
      end.reached_in = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(e.reached_s));
    }
    end.now = zero + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(e.at_s));
    // The state is moved in and its successor moved back out on the next line; between the two, s
    // must not be read.
    SupervisorStep step = supervisor_step(std::move(s), end, t, middle);
    s = std::move(step.next);
    const auto got_ms = std::chrono::duration_cast<milliseconds>(step.wait).count();
    // Both sides are cut to whole milliseconds, so an expected 34.171875 s is compared as 34171.
    EXPECT_EQ(got_ms, static_cast<long>(c.expect[i].wait_s * 1000)) << c.name << " end " << i;
    EXPECT_EQ(step.repair, c.expect[i].repair) << c.name << " end " << i;
  }
}

TEST(SupervisorStepTest, Table) {
  // Short names keep the table readable. The kind matters as much as the length: a 1 s end waits
  // 300 s for sshd but follows the ordinary backoff for daemon.
  const LinkKind O = LinkKind::ordinary, D = LinkKind::daemon, S = LinkKind::sshd,
                 A = LinkKind::away, P = LinkKind::spoken;
  // Waits start at 2 s and grow by half: 2, 3, 4.5, up to 60. An announced end waits 1 s and
  // leaves that growth alone. After an up link fell, the 10 s cap limits the wait but not the
  // growth beneath: the eighth end, past 300 s, gets 2 times 1.5 to the seventh, 34.171875. In the
  // repair rows, three repairs use up the budget, and an ordinary quick end can take one too.
  const Case cases[] = {
      {"announced waits 1 s whatever the backoff",
       {{30, O, false, false, 0}, {30, O, false, true, 40}, {1, D, false, true, 50}},
       {{2}, {1}, {1}}},
      {"quick sshd refusal waits 300 s",
       {{1, S, false, false, 0}, {1, S, false, false, 10}},
       {{300}, {300}}},
      {"a slow sshd end takes the backoff",
       {{6, S, false, false, 0}},
       {{2}}},
      {"never up: waits grow to 60 s",
       {{10, O}, {10, O}, {10, O}, {10, O}, {10, O}, {10, O}, {10, O}, {10, O}, {10, O},
        {10, O}, {10, O}},
       {{2}, {3}, {4.5}, {6.75}, {10.125}, {15.1875}, {22.78125}, {34.171875}, {51.2578125},
        {60}, {60}}},
      {"up link fell: capped at 10 s for the first 300 s",
       {{100, O, true, false, 0},
        {10, A, false, false, 10},
        {10, A, false, false, 20},
        {10, A, false, false, 30},
        {10, A, false, false, 40},
        {10, A, false, false, 50},
        {10, A, false, false, 299.5},
        {10, A, false, false, 300.5}},
       {{2}, {3}, {4.5}, {6.75}, {10}, {10}, {10}, {34.171875}}},
      {"a 61 s link resets the backoff",
       {{10, O}, {10, O}, {10, O}, {61, O}},
       {{2}, {3}, {4.5}, {2}}},
      {"a 60 s link does not",
       {{10, O}, {10, O}, {60, O}},
       {{2}, {3}, {4.5}}},
      {"repair on the second quick daemon end, then while the budget lasts",
       {{1, D}, {1, D}, {1, D}, {1, O}, {1, D}},
       {{2}, {3, true}, {4.5, true}, {6.75, true}, {10.125}}},
      {"a slow end breaks the run of quick ends",
       {{1, D}, {6, D}, {1, D}, {1, D}},
       {{2}, {3}, {4.5}, {6.75, true}}},
      {"never repair when announced, nor for spoken, sshd or away ends",
       {{1, D, false, true}, {1, D, false, true}, {1, P}, {1, A}},
       {{1}, {1}, {2}, {3}}},
      {"a link that was up again restores the repair budget",
       {{1, D}, {1, D}, {1, D}, {1, D}, {100, O, true, false, 100}, {1, D, false, false, 110},
        {1, D, false, false, 120}},
       {{2}, {3, true}, {4.5, true}, {6.75, true}, {2}, {3}, {4.5, true}}},
      // A loaded machine: its ssh took 7 s to reach the worker, and every failed dial as long.
      {"the quick window grows with what the link took to be welcomed",
       {{100, O, true, false, 0, 7}, {7.5, D, false, false, 110}, {7.5, D, false, false, 120},
        {12.5, D, false, false, 140}},
       {{2}, {3}, {4.5, true}, {6.75}}},
      {"a link never welcomed keeps the fixed window",
       {{7.5, D}, {7.5, D}},
       {{2}, {3}}},
  };
  for (const auto& c : cases) run_case(c);
}

// The outage keeps the class and time of the end that opened it while later ends raise the count.
// An end whose link had been up closes that outage and opens a new one.
TEST(SupervisorStepTest, OutageStartsAtTheFirstEndAndCountsUntilALinkWasUp) {
  const Timing t;
  SupervisorState s = SupervisorState::fresh(t);
  const Clock::time_point t0 = Clock::time_point{} + seconds(1000);
  SessionEnd e{seconds(1), LinkKind::ordinary, false, true, t0};
  s = supervisor_step(std::move(s), e, t, middle).next;
  ASSERT_TRUE(s.outage);
  EXPECT_EQ(s.outage->cls, "announced");
  EXPECT_EQ(s.outage->attempts, 1u);
  EXPECT_EQ(s.outage->since, t0);
  // The second end is not announced, yet the class stays "announced" because it belongs to the
  // first.
  e.announced = false;
  e.now = t0 + seconds(5);
  s = supervisor_step(std::move(s), e, t, middle).next;
  EXPECT_EQ(s.outage->cls, "announced");
  EXPECT_EQ(s.outage->attempts, 2u);
  e.was_up = true;
  e.now = t0 + seconds(50);
  s = supervisor_step(std::move(s), e, t, middle).next;
  // The new outage takes its class from this end, which is neither announced nor of a special
  // kind, and counts from 1 again.
  EXPECT_EQ(s.outage->cls, "unexplained");
  EXPECT_EQ(s.outage->attempts, 1u);
  EXPECT_EQ(s.outage->since, t0 + seconds(50));
  EXPECT_EQ(s.down_since, t0 + seconds(50));
}

// The flag is raised once, on the step that uses the last repair. End 0 repairs nothing, ends 1 to
// 3 repair, so index 3 is true; index 4 finds the budget empty and reports nothing.
TEST(SupervisorStepTest, TheThirdRepairSpendsTheBudget) {
  const Timing t;
  SupervisorState s = SupervisorState::fresh(t);
  std::vector<bool> spent;
  for (int i = 0; i < 5; ++i) {
    SessionEnd e{seconds(1), LinkKind::daemon, false, false, Clock::time_point{} + seconds(i)};
    auto step = supervisor_step(std::move(s), e, t, middle);
    s = std::move(step.next);
    spent.push_back(step.repair_budget_spent);
  }
  EXPECT_EQ(spent, (std::vector<bool>{false, false, false, true, false}));
}

// The first wait is 2 s, so the lowest random value gives 0.8 times that, 1600 ms, and the highest
// about 1.2 times, 2400 ms.
TEST(SupervisorStepTest, JitterStaysWithinTwentyPercentAndTheFloor) {
  const Timing t;
  SupervisorState s = SupervisorState::fresh(t);
  SessionEnd e{seconds(10), LinkKind::ordinary, false, false, Clock::time_point{}};
  // The state is copied in, not moved, so both calls start from the same fresh state.
  auto low = supervisor_step(s, e, t, [] { return std::uint64_t{0}; });
  auto high = supervisor_step(s, e, t, [] { return ~std::uint64_t{0}; });
  EXPECT_EQ(std::chrono::duration_cast<milliseconds>(low.wait).count(), 1600);
  // A range, because the largest random value lands at or next to the upper end depending on
  // rounding.
  EXPECT_GT(high.wait, milliseconds(2399));
  EXPECT_LT(high.wait, milliseconds(2401));
}

// The first argument is the least limit. Four times a 2 s reach is 8 s, which is below it and
// changes nothing; four times 7 s is 28 s, which is above it.
TEST(SupervisorStepTest, ARepairDialsWithinALimitThatGrowsWithTheLinksReach) {
  EXPECT_EQ(repair_limit_for(milliseconds(20000), std::nullopt), milliseconds(20000));
  EXPECT_EQ(repair_limit_for(milliseconds(20000), seconds(2)), milliseconds(20000));
  EXPECT_EQ(repair_limit_for(milliseconds(20000), seconds(7)), milliseconds(28000));
}

TEST(TimingTest, FastDividesEveryValueByTwenty) {
  const Timing d;
  const Timing f = d.scaled(20);
  // From the default of 15 s. The fast timing of the program's own tests is this same scale.
  EXPECT_EQ(f.registry_period, milliseconds(750));
  EXPECT_EQ(f.sshd_refused_wait, seconds(15));
  EXPECT_EQ(f.backoff_initial, milliseconds(100));
  EXPECT_EQ(f.down_cap, milliseconds(500));
  EXPECT_EQ(f.accept_retry, milliseconds(5));
  EXPECT_EQ(f.backoff_floor, milliseconds(2));
  EXPECT_EQ(f.snapshot_focused, milliseconds(50));
  EXPECT_EQ(f.snapshot_unfocused, milliseconds(500));
  EXPECT_EQ(f.snapshot_write_limit, seconds(1));
  ::setenv(kTestTimingEnv, "fast", 1);
  // The environment is read at each call, so changing the variable between calls takes effect
  // within one process.
  EXPECT_EQ(Timing::from_env().registry_period, milliseconds(750));
  // A real daemon's heartbeat comes once a second whatever our timing.
  EXPECT_EQ(Timing::from_env().silence_limit, seconds(10));
  // These two limits also keep their full length, unlike under scaled(20), which divides every
  // value.
  EXPECT_EQ(Timing::from_env().handshake_limit, seconds(10));
  EXPECT_EQ(Timing::from_env().connect_limit, seconds(20));
  ::setenv(kTestTimingEnv, "slow", 1);
  // A value other than "fast" leaves the defaults in place.
  EXPECT_EQ(Timing::from_env().registry_period, seconds(15));
  ::unsetenv(kTestTimingEnv);
}

}  // namespace
}  // namespace merovane::coord
