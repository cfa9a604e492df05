#include "agent/jobs/job_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;

TEST(RecordTimings, TheDefaultsGiveWayToTheirOverrides) {
  using std::chrono::milliseconds;
  const char* const names[] = {"MEROVANE_START_RECORD_PATIENCE_MS", "MEROVANE_RECORD_RETRY_MS",
                               "MEROVANE_RECORD_RETRY_MAX_MS"};
  for (const char* name : names) ::unsetenv(name);
  const RecordTimings plain = RecordTimings::from_env();
  EXPECT_EQ(plain.start_record_patience, milliseconds(2000));
  EXPECT_EQ(plain.exit_retry, milliseconds(10));
  EXPECT_EQ(plain.exit_retry_max, milliseconds(500));
  ::setenv(names[0], "50", 1);
  ::setenv(names[1], "1", 1);
  ::setenv(names[2], "2s", 1);  // not a number of milliseconds: the default stays
  const RecordTimings set = RecordTimings::from_env();
  EXPECT_EQ(set.start_record_patience, milliseconds(50));
  EXPECT_EQ(set.exit_retry, milliseconds(1));
  EXPECT_EQ(set.exit_retry_max, milliseconds(500));
  for (const char* name : names) ::unsetenv(name);
}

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

// The running scans keep their own index of running entries: an entry that ends, one replaced by a
// finished entry of the same id, and recovered entries must all be seen as they are now.
TEST(JobTable, RunningScansFollowEndsReplacementsAndRecovery) {
  JobTable t("/exe", "/nonexistent");
  auto a = job("a");
  a->pgid = 41;
  auto b = job("b");
  b->pgid = 42;
  b->fabric_requires = {"pg"};
  t.insert(a);
  t.insert(b);
  EXPECT_EQ(t.running_count(), 2u);
  finish(*a, 0, false);
  EXPECT_EQ(t.running_job_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(t.running_groups(), std::vector<pid_t>{42});
  ASSERT_EQ(t.running_processes().size(), 1u);

  auto b_done = job("b");
  finish(*b_done, 0, false);
  t.insert(b_done);
  EXPECT_EQ(t.running_count(), 0u);
  EXPECT_TRUE(t.fabric_jobs().empty());

  auto c = job("c");
  auto d = job("d");
  finish(*d, 0, false);
  t.adopt_recovered({c, d});
  EXPECT_EQ(t.running_job_ids(), std::vector<std::string>{"c"});
  finish(*c, 0, false);
  EXPECT_EQ(t.running_count(), 0u);
  EXPECT_EQ(t.list_rows().size(), 4u);
}

TEST(JobTable, DrainRules) {
  JobTable t("/exe", "/j");
  EXPECT_FALSE(t.is_draining());
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
  // Each holder's drain is its own: lifting one leaves the others, renewing keeps one entry.
  t.hold_drain(DrainHold{"member alice", 0, 3});  // deadline 0: lasts until lifted
  t.hold_drain(DrainHold{"member bob", now + 600, 5});
  t.hold_drain(DrainHold{"member alice", now + 900, 4});
  ASSERT_EQ(t.drains().size(), 2u);
  EXPECT_EQ(t.drains()[1].holder, "member alice");
  EXPECT_EQ(t.drains()[1].deadline, now + 900);
  EXPECT_FALSE(t.lift_drain("member carol"));
  EXPECT_TRUE(t.lift_drain("member bob"));
  EXPECT_FALSE(t.lift_drain("member bob"));
  EXPECT_TRUE(t.is_draining());
  // The machine's write at epoch 5 lifts what was set before it, not what came after.
  t.hold_drain(DrainHold{"member bob", 0, 5});
  EXPECT_EQ(t.lift_drains_before(5), std::vector<std::string>{"member alice"});
  EXPECT_EQ(t.drains().size(), 1u);
  // A drain whose deadline passed ends by itself, once.
  t.hold_drain(DrainHold{"member bob", now - 1, 5});
  EXPECT_FALSE(t.is_draining());
  EXPECT_TRUE(t.drains().empty());
  EXPECT_FALSE(t.lift_drain("member bob"));
}

TEST(JobTable, RestartVictims) {
  JobTable t("/exe", "/j");
  t.note_restart_victims({RestartVictim{"v1", JobNames{"alice@mac", "0a", "alice"}},
                          RestartVictim{"v3", std::nullopt}});
  EXPECT_TRUE(t.died_in_restart("v1"));
  EXPECT_FALSE(t.died_in_restart("v2"));
  ASSERT_TRUE(t.restart_victim("v1"));
  ASSERT_TRUE(t.restart_victim("v1")->owner);
  EXPECT_EQ(t.restart_victim("v1")->owner->member, "alice");
  EXPECT_FALSE(t.restart_victim("v3")->owner);
  EXPECT_FALSE(t.restart_victim("v2"));
}

TEST(JobTable, SweepKeepsFiftyDeliveredAndYoungUndelivered) {
  testing::TempDir dir;
  JobTable t("/exe", dir.path());
  for (int i = 0; i < 51; ++i) {
    auto e = job("d" + std::to_string(i));
    finish(*e, 60'000 + static_cast<std::uint64_t>(i) * 1000, true);
    fs::create_directories(dir.path() / e->job_id);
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

  fs::create_directories(dir.path() / "stray-young");
  fs::create_directories(dir.path() / "stray-old");
  struct utimbuf times {};
  times.actime = times.modtime = std::time(nullptr) - 7200;
  ::utime((dir.path() / "stray-old").c_str(), &times);

  // The oldest delivered (d50) goes past the 50 kept; u-old is past a day; one stray is old.
  EXPECT_EQ(t.sweep_finished(50, 3600, 86400), 3u);
  EXPECT_EQ(t.get("d50"), nullptr);
  EXPECT_FALSE(fs::exists(dir.path() / "d50"));
  EXPECT_NE(t.get("d49"), nullptr);
  EXPECT_EQ(t.get("u-old"), nullptr);
  EXPECT_NE(t.get("u-young"), nullptr);
  EXPECT_NE(t.get("future"), nullptr);
  EXPECT_NE(t.get("r"), nullptr);
  EXPECT_TRUE(fs::exists(dir.path() / "stray-young"));
  EXPECT_FALSE(fs::exists(dir.path() / "stray-old"));
}

/// A finished job that ended `ago_ms` before `now_ms`.
std::shared_ptr<JobEntry> ended(std::string id, std::uint64_t now_ms, std::uint64_t ago_ms,
                                bool delivered) {
  auto e = job(std::move(id));
  e->started_at_ms = now_ms - ago_ms - 500;
  JobOutcome o;
  o.code = 0;
  o.wall_ms = 500;
  e->outcome->publish(o);
  e->delivered = delivered;
  return e;
}

void set_mtime(const fs::path& p, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(JobTable, SweepAgesJobsAndStraysAgainstItsClock) {
  // Far from the real clock, so only the given time can explain the result.
  constexpr std::uint64_t kNow = 2'000'000'000'000;
  constexpr std::uint64_t kHour = 3'600'000, kDay = 24 * kHour;
  struct Case {
    const char* id;
    std::uint64_t ago_ms;
    bool delivered;
    bool kept;
  };
  struct Scenario {
    std::size_t keep;
    std::vector<Case> jobs;
  };
  const std::vector<Scenario> scenarios = {
      {3,
       {{"d-new", 10'000, true, true},
        {"d-hour", kHour, true, true},  // exactly the life: not older than it
        {"d-aged", kHour + 1, true, false},
        {"u-day", kDay, false, true},
        {"u-aged", kDay + 1, false, false}}},
      // Past the keep count the oldest go however young; undelivered ones do not count.
      {1,
       {{"d1", 1'000, true, true},
        {"u1", 1'500, false, true},
        {"d2", 2'000, true, false},
        {"d3", 3'000, true, false}}},
      {0, {{"d0", 0, true, false}, {"u0", 0, false, true}}},
  };
  for (const auto& sc : scenarios) {
    testing::TempDir dir;
    JobTable t("/exe", dir.path());
    std::size_t removed = 0;
    for (const auto& c : sc.jobs) {
      t.insert(ended(c.id, kNow, c.ago_ms, c.delivered));
      fs::create_directories(dir.path() / c.id / "merovane-home");
      removed += c.kept ? 0 : 1;
    }
    EXPECT_EQ(t.sweep_finished(sc.keep, 3600, 86400, kNow), removed) << "keep " << sc.keep;
    for (const auto& c : sc.jobs) {
      EXPECT_EQ(t.get(c.id) != nullptr, c.kept) << c.id;
      EXPECT_EQ(fs::exists(dir.path() / c.id), c.kept) << c.id;
    }
  }

  testing::TempDir dir;
  JobTable t("/exe", dir.path());
  const std::time_t now_s = static_cast<std::time_t>(kNow / 1000);
  fs::create_directories(dir.path() / "stray-hour");
  set_mtime(dir.path() / "stray-hour", now_s - 3600);
  fs::create_directories(dir.path() / "stray-old");
  set_mtime(dir.path() / "stray-old", now_s - 3601);
  const fs::path not_utf8 = dir.path() / std::string("stray-\xff\xfe");
  fs::create_directories(not_utf8);
  set_mtime(not_utf8, now_s - 7200);
  EXPECT_EQ(t.sweep_finished(50, 3600, 86400, kNow), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "stray-hour"));
  EXPECT_FALSE(fs::exists(dir.path() / "stray-old"));
  EXPECT_TRUE(fs::exists(not_utf8));  // no job id can name it
}

TEST(JobTable, SweepRemovesLinksAsLinksAndNothingOutsideTheJobsDirectory) {
  testing::TempDir root;
  const fs::path jobs = root.path() / "jobs", outside = root.path() / "outside";
  fs::create_directories(jobs);
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "sub" / "keep.txt") << "precious";
  const std::uint64_t now = now_ms();
  JobTable t("/exe", jobs);

  // A finished job that planted links to the outside in its own directory.
  t.insert(ended("planted", now, 2 * 3'600'000, true));
  fs::create_directories(jobs / "planted" / "merovane-home");
  fs::create_directory_symlink(outside, jobs / "planted" / "merovane-home" / "escape");
  fs::create_symlink(outside / "sub" / "keep.txt", jobs / "planted" / "out.log");
  // A job directory that is itself a link.
  t.insert(ended("linked", now, 2 * 3'600'000, true));
  fs::create_directory_symlink(outside / "sub", jobs / "linked");
  // A stray link, old enough to go.
  fs::create_directory_symlink(outside, jobs / "stray-link");
  set_mtime(jobs / "stray-link", static_cast<std::time_t>(now / 1000) - 7200);
  // An id that would climb out of the jobs directory.
  t.insert(ended("../outside", now, 2 * 3'600'000, true));

  EXPECT_EQ(t.sweep_finished(50, 3600, 86400, now), 4u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "planted")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "linked")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs / "stray-link")));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.txt"));
  EXPECT_EQ(testing::slurp(outside / "sub" / "keep.txt"), "precious");
}

TEST(JobTable, SweepLeavesWhatAStreamOrAStartOfTheIdStillUsesUntilTheyAreDone) {
  // Each case holds one thing while the janitor sweeps with a delivered life of 0: the job stays,
  // folder and all, and goes at the first sweep after the hold ends.
  constexpr std::uint64_t kNow = 2'000'000'000'000;
  struct Case {
    const char* name;
    bool stray;        // a folder the table does not know (left by a sweep, or a crash)
    bool read_hold;    // a stream still reads the job's output
    bool start_claim;  // a start of the id is under way
  };
  const Case cases[] = {
      {"a slow reader's stream", false, true, false},
      {"a start of a finished id", false, false, true},
      {"a start that found the id's stray folder", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    JobTable t("/exe", dir.path());
    std::shared_ptr<JobEntry> e;
    fs::create_directories(dir.path() / "x" / "merovane-home");
    std::ofstream(dir.path() / "x" / "out.log") << "the whole output";
    if (!c.stray) {
      e = ended("x", kNow, 10'000, true);
      t.insert(e);
    } else {
      set_mtime(dir.path() / "x", static_cast<std::time_t>(kNow / 1000) - 7200);
    }
    std::shared_ptr<JobEntry::OutputHold> hold;
    if (c.read_hold) hold = JobEntry::hold_output(e);
    std::optional<JobTable::StartClaim> claim;
    if (c.start_claim) claim.emplace(t.claim_start_blocking("x"));

    EXPECT_EQ(t.sweep_finished(50, 0, 86400, kNow), 0u);
    EXPECT_EQ(testing::slurp(dir.path() / "x" / "out.log"), "the whole output");
    if (!c.stray) {
      EXPECT_EQ(t.get("x"), e);
    }

    hold.reset();
    claim.reset();
    EXPECT_EQ(t.sweep_finished(50, 0, 86400, kNow), 1u);
    EXPECT_EQ(t.get("x"), nullptr);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "x")));
    // Once swept, a stream of the entry still held gets no hold: its folder is gone.
    if (e) {
      EXPECT_EQ(JobEntry::hold_output(e), nullptr);
    }
  }
}

TEST(JobTable, AdoptRecoveredKeepsEntriesAlreadyThere) {
  JobTable t("/exe", "/j");
  auto live = job("same");
  t.insert(live);
  auto old = job("same");
  auto other = job("other");
  t.adopt_recovered({old, other});
  EXPECT_EQ(t.get("same"), live);
  EXPECT_EQ(t.get("other"), other);
}

}  // namespace
}  // namespace merovane::agent::jobs
