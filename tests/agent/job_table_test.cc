#include "agent/jobs/job_table.h"

#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/integration/daemon_harness.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::shared_ptr<JobEntry> job(std::string id) {
  auto e = std::make_shared<JobEntry>();
  e->job_id = std::move(id);
  e->argv0 = "cargo";
  e->started_at_ms = now_ms();
  return e;
}

void finish(JobEntry& e, std::uint64_t ended_ago_ms, bool delivered,
            std::optional<std::string> quarantine = std::nullopt) {
  e.started_at_ms = now_ms() - ended_ago_ms - 10;
  JobOutcome o;
  o.code = 0;
  o.wall_ms = 10;
  o.quarantine = std::move(quarantine);
  e.outcome->publish(o);
  e.delivered = delivered;
}

TEST(JobTable, StateIsDerived) {
  JobEntry e;
  EXPECT_EQ(e.state(), JobState::running);
  e.frozen = true;
  EXPECT_EQ(e.state(), JobState::suspended);
  e.stop_stage = 1;
  EXPECT_EQ(e.state(), JobState::cancelling);  // a frozen job being stopped is cancelling
  JobOutcome q;
  q.quarantine = "fabric lost";
  e.outcome->publish(q);
  EXPECT_EQ(e.state(), JobState::quarantined);  // even with a stop requested
  JobEntry f;
  f.outcome->publish(JobOutcome{});
  EXPECT_EQ(f.state(), JobState::finished);
}

TEST(JobTable, CountsListsAndGroups) {
  JobTable t("/exe", "/nonexistent");
  auto a = job("a");
  a->pgid = 41;
  a->fabric_requires = {"pg"};
  a->out->written = 7;
  auto b = job("b");
  finish(*b, 0, false);
  t.insert(a);
  t.insert(b);
  EXPECT_EQ(t.running_count(), 1u);
  EXPECT_EQ(t.running_job_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(t.running_groups(), std::vector<pid_t>{41});
  ASSERT_EQ(t.fabric_jobs().size(), 1u);
  auto rows = t.list_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "running");
  EXPECT_EQ(rows[0].next_seq_out, 7u);
  EXPECT_EQ(rows[1].state, "finished");
  EXPECT_EQ(t.get("b"), b);
  EXPECT_EQ(t.get("zz"), nullptr);
  EXPECT_FALSE(t.resize_pty("a", 80, 24));
}

TEST(JobTable, DrainRules) {
  JobTable t("/exe", "/j");
  t.set_drain_note("air1");
  EXPECT_FALSE(t.is_draining());
  EXPECT_EQ(t.drain_note(), std::nullopt);  // no note while not draining
  t.draining = true;
  EXPECT_TRUE(t.is_draining());  // deadline 0: lasts until opened
  EXPECT_EQ(t.drain_note(), "air1");
  t.drain_deadline = static_cast<std::uint64_t>(std::time(nullptr)) - 1;
  EXPECT_FALSE(t.is_draining());
  EXPECT_FALSE(t.draining.load());
  EXPECT_EQ(t.drain_deadline.load(), 0u);
  EXPECT_FALSE(t.is_draining());
}

TEST(JobTable, RestartVictims) {
  JobTable t("/exe", "/j");
  t.note_restart_victims({"v1"});
  EXPECT_TRUE(t.died_in_restart("v1"));
  EXPECT_FALSE(t.died_in_restart("v2"));
}

TEST(JobTable, SweepKeepsFiftyDeliveredAndYoungUndelivered) {
  testing::TempHome dir;
  JobTable t("/exe", dir.path);
  for (int i = 0; i < 51; ++i) {
    auto e = job("d" + std::to_string(i));
    finish(*e, 60'000 + static_cast<std::uint64_t>(i) * 1000, true);
    fs::create_directories(dir.path / e->job_id);
    t.insert(e);
  }
  auto young = job("u-young");
  finish(*young, 23ull * 3600 * 1000, false);
  t.insert(young);
  auto old = job("u-old");
  finish(*old, 25ull * 3600 * 1000, false);
  t.insert(old);
  auto future = job("future");
  finish(*future, 0, false);
  future->started_at_ms = now_ms() + 3'600'000;  // clock stepped back: age 0
  t.insert(future);
  auto running = job("r");
  t.insert(running);

  fs::create_directories(dir.path / "stray-young");
  fs::create_directories(dir.path / "stray-old");
  struct utimbuf times {};
  times.actime = times.modtime = std::time(nullptr) - 7200;
  ::utime((dir.path / "stray-old").c_str(), &times);

  // The oldest delivered (d50) goes past the 50 kept; u-old is past a day; one stray is old.
  EXPECT_EQ(t.sweep_finished(50, 3600, 86400), 3u);
  EXPECT_EQ(t.get("d50"), nullptr);
  EXPECT_FALSE(fs::exists(dir.path / "d50"));
  EXPECT_NE(t.get("d49"), nullptr);
  EXPECT_EQ(t.get("u-old"), nullptr);
  EXPECT_NE(t.get("u-young"), nullptr);
  EXPECT_NE(t.get("future"), nullptr);
  EXPECT_NE(t.get("r"), nullptr);
  EXPECT_TRUE(fs::exists(dir.path / "stray-young"));
  EXPECT_FALSE(fs::exists(dir.path / "stray-old"));
}

}  // namespace
}  // namespace merovane::agent::jobs
