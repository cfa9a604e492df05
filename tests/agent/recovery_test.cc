#include "agent/jobs/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <map>

#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "agent/jobs/leftovers.h"
#include "agent/jobs/spawn.h"
#include "agent/jobs/stop_mark.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::eventually;

/// The ids of `victims`, in their order.
std::vector<std::string> ids_of(const std::vector<RestartVictim>& victims) {
  std::vector<std::string> ids;
  for (const RestartVictim& v : victims) ids.push_back(v.job_id);
  return ids;
}

/// The victims of a reaping run to its end on a runtime of its own.
std::vector<std::string> reap(const fs::path& jobs_dir,
                              std::chrono::milliseconds term_wait = std::chrono::milliseconds(300)) {
  LeftoverJobs leftovers = find_leftover_jobs(jobs_dir);
  asio::io_context io;
  auto done = asio::co_spawn(io, reap_leftover_groups(leftovers.verified_groups, term_wait),
                             asio::use_future);
  io.run();
  done.get();
  return ids_of(leftovers.victims);
}
using testing::group_gone;

/// A jobs directory with hand-made job directories, and real process groups standing in for the
/// jobs a killed daemon left running. Orphans are adopted so that a reaped group is seen to end.
class Recovery : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t g : groups_) testing::end_group(g);
  }

  fs::path jobs() const { return tree_.path() / "jobs"; }

  /// A group whose leader ignores SIGTERM (only the SIGKILL that follows ends it), with a child.
  pid_t start_group() {
    pid_t g = testing::start_group(tree_.path() / ("ready." + std::to_string(groups_.size())),
                                   "trap '' TERM; ");
    EXPECT_GT(g, 0);
    groups_.push_back(g);
    return g;
  }

  /// The meta.json a daemon writes for a job led by `pid`.
  static JobMeta meta_for(const std::string& id, pid_t pid) {
    JobMeta m;
    m.job_id = id;
    m.argv0 = "cargo";
    m.client = "laptop";
    m.cookie = id + "-1";
    m.pid = static_cast<std::uint32_t>(pid);
    m.pgid = pid;
    m.leader_start = process_start_identity(pid).value_or("");
    m.started_at_ms = 1'700'000'000'000;
    return m;
  }

  void write_meta(const std::string& dir, const JobMeta& m) {
    tree_.write("jobs/" + dir + "/meta.json", job_meta_json(m));
  }
  void write_exit(const std::string& dir, const ExitRecord& r) {
    tree_.write("jobs/" + dir + "/exit.json", exit_record_json(r));
  }

  static bool alive(pid_t pgid) { return !group_gone(pgid); }

  testing::Subreaper adopt_;
  testing::TempDir tree_;
  std::vector<pid_t> groups_;
};

TEST_F(Recovery, AVerifiedLeftoverGroupIsReapedWholeAndItsJobIsAVictim) {
  pid_t g = start_group();
  write_meta("live", meta_for("live", g));
  tree_.write("jobs/live/out.log", "half a build");
  auto victims = reap(jobs(), 50ms);
  EXPECT_EQ(victims, std::vector<std::string>{"live"});
  EXPECT_TRUE(eventually([&] { return group_gone(g); }));
  EXPECT_TRUE(recover_previous_jobs(jobs()).empty());  // no result: never rebuilt
}

// What a start moved aside is the remover's whatever it holds: a job's tree there may look like a
// job directory (a job can write a meta.json that names the moved-aside directory, or one for a
// live group), and taken for one it would be listed, rebuilt, or have a group signalled.
TEST_F(Recovery, AMovedAsideLeftoverIsNeverTakenForAJobWhateverItHolds) {
  const pid_t g = start_group();
  struct Case {
    const char* name;
    bool meta;  ///< a start record naming the moved-aside directory, for the live group
    bool exit;  ///< a result beside it
    bool out;   ///< output, which alone makes a directory a job that died with its daemon
  };
  const Case cases[] = {
      {"output only", false, false, true},
      {"a live group's start record", true, false, true},
      {"a finished job's files", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string aside = std::string(kLeftoverPrefix) + "1700000000000-1-" + std::to_string(++n) + ".";
    aside.resize(kLeftoverNameBytes, '~');
    ASSERT_TRUE(is_leftover_name(aside));
    if (c.meta) write_meta(aside, meta_for(aside, g));
    if (c.exit) write_exit(aside, ExitRecord{0, std::nullopt, std::nullopt, std::nullopt, 5});
    if (c.out) tree_.write("jobs/" + aside + "/out.log", "a job's bytes");
    const LeftoverJobs found = find_leftover_jobs(jobs());
    EXPECT_EQ(ids_of(found.victims), std::vector<std::string>{});
    EXPECT_EQ(found.unreported, std::vector<std::string>{});
    EXPECT_EQ(found.told, std::vector<std::string>{});
    EXPECT_EQ(found.verified_groups, std::vector<pid_t>{});
    EXPECT_EQ(found.finished.size(), 0u);
    fs::remove_all(jobs() / aside);
  }
  EXPECT_TRUE(alive(g));
}

TEST_F(Recovery, SeveralLeftoverGroupsShareOneGrace) {
  pid_t a = start_group();
  pid_t b = start_group();
  write_meta("a", meta_for("a", a));
  write_meta("b", meta_for("b", b));
  auto leftovers = find_leftover_jobs(jobs());
  std::vector<std::string> ids = ids_of(leftovers.victims);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  std::sort(leftovers.verified_groups.begin(), leftovers.verified_groups.end());
  EXPECT_EQ(leftovers.verified_groups, (std::vector<pid_t>{std::min(a, b), std::max(a, b)}));
  // Both ignore SIGTERM: the one SIGKILL after the shared grace ends both.
  auto victims = reap(jobs(), 1ms);
  EXPECT_EQ(victims.size(), 2u);
  EXPECT_TRUE(eventually([&] { return group_gone(a) && group_gone(b); }));
}

TEST_F(Recovery, AMetaJsonThatCannotBeBelievedSendsNoSignal) {
  pid_t g = start_group();
  pid_t other = start_group();
  struct Case {
    const char* dir;
    JobMeta meta;
    bool victim;
  };
  auto with = [&](const char* dir, auto change) {
    JobMeta m = meta_for(dir, g);
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      // The leader's start time or boot differs: the pid was reused, or the machine rebooted.
      {"restarted", with("restarted", [](JobMeta& m) { m.leader_start = "1@another-boot"; }), true},
      {"unknown-start", with("unknown-start", [](JobMeta& m) { m.leader_start.clear(); }), true},
      {"no-pid", with("no-pid", [](JobMeta& m) { m.pid = 0; }), true},
      {"group-0", with("group-0", [](JobMeta& m) { m.pgid = 0; }), true},
      {"group-neg", with("group-neg", [](JobMeta& m) { m.pgid = -1; }), true},
      // The right leader, but a group that is not its own.
      {"other-group", with("other-group", [&](JobMeta& m) { m.pgid = other; }), true},
      // A file that names another directory (or climbs out of this one) is nobody's record.
      {"climber", with("climber", [](JobMeta& m) { m.job_id = "../.."; }), false},
      {"impostor", with("impostor", [](JobMeta& m) { m.job_id = "someone-else"; }), false},
  };
  for (const auto& c : cases) write_meta(c.dir, c.meta);
  tree_.write("jobs/garbled/meta.json", "{\"job_id\":");
  tree_.write("jobs/a-file", "not a directory");
  tree_.mkdir("jobs/empty");

  auto victims = reap(jobs(), 50ms);
  std::sort(victims.begin(), victims.end());
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.victim) want.push_back(c.dir);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(victims, want);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(alive(g));
  EXPECT_TRUE(alive(other));
}

TEST_F(Recovery, AVictimKeepsTheNamesItsRecordWasWrittenFor) {
  // The names of a readable record travel with the victim; a job whose record was cut (its
  // output stands) is a victim with no owner, and a directory that is no job is none.
  struct Case {
    const char* dir;
    std::optional<std::string> member;
    std::optional<std::string> air_id;
  };
  const Case cases[] = {
      {"alices", "alice", "0a0a"},
      {"memberless", std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    JobMeta m = meta_for(k.dir, 0);
    m.client = std::string(k.dir) + "@laptop";
    m.member = k.member;
    m.air_id = k.air_id;
    write_meta(k.dir, m);
  }
  tree_.write("jobs/cut/meta.json", "{\"job_id\":");
  tree_.write("jobs/cut/out.log", "half a build");
  tree_.write("jobs/nothing/meta.json", "{\"job_id\":");

  std::map<std::string, std::optional<JobNames>> found;
  for (RestartVictim& v : find_leftover_jobs(jobs()).victims) found[v.job_id] = v.owner;
  ASSERT_EQ(found.size(), 3u);
  for (const Case& k : cases) {
    ASSERT_TRUE(found.at(k.dir)) << k.dir;
    EXPECT_EQ(found.at(k.dir)->client, std::string(k.dir) + "@laptop");
    EXPECT_EQ(found.at(k.dir)->member, k.member) << k.dir;
    EXPECT_EQ(found.at(k.dir)->air_id, k.air_id) << k.dir;
  }
  EXPECT_FALSE(found.at("cut"));
}

TEST_F(Recovery, AJobAStopLeftRunningIsToldApartFromOneWhoseDaemonDied) {
  // A stop's mark makes a victim one that ended with the stop; a mark that is no mark (cut,
  // unknown cause, a link) leaves it one whose daemon died; a finished job stays finished. Each
  // is told once: a start that noted them finds none unreported.
  const StopMark grace{1'700'000'123'000, 110, StopCause::grace};
  const StopMark again{1'700'000'456'000, 600, StopCause::second_sigterm};
  struct Case {
    const char* dir;
    std::optional<std::string> mark;  ///< stopped.json's bytes; none: no file
    bool finished;
    std::optional<StopMark> want;
  };
  const Case cases[] = {
      {"ended-at-grace", stop_mark_json(grace), false, grace},
      {"ended-by-second", stop_mark_json(again), false, again},
      {"died", std::nullopt, false, std::nullopt},
      {"cut-mark", stop_mark_json(grace).substr(0, 10), false, std::nullopt},
      {"odd-cause", R"({"at_ms":1,"cause":"tired","grace_s":1})", false, std::nullopt},
      {"finished", stop_mark_json(grace), true, std::nullopt},
  };
  for (const Case& k : cases) {
    write_meta(k.dir, meta_for(k.dir, 0));
    if (k.mark) tree_.write(std::string("jobs/") + k.dir + "/stopped.json", *k.mark);
    if (k.finished) write_exit(k.dir, ExitRecord{});
  }
  // A job's own link in the mark's place is not followed.
  write_meta("linked", meta_for("linked", 0));
  tree_.write("elsewhere.json", stop_mark_json(grace));
  fs::create_symlink(tree_.path() / "elsewhere.json", jobs() / "linked" / "stopped.json");

  LeftoverJobs first = find_leftover_jobs(jobs());
  std::map<std::string, std::optional<StopMark>> victims;
  for (const RestartVictim& v : first.victims) victims[v.job_id] = v.stopped;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.dir);
    if (k.finished) {
      EXPECT_EQ(victims.count(k.dir), 0u);
      continue;
    }
    ASSERT_EQ(victims.count(k.dir), 1u);
    EXPECT_EQ(victims.at(k.dir), k.want);
  }
  EXPECT_FALSE(victims.at("linked"));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(first.unreported_stopped),
            (std::vector<std::string>{"ended-at-grace", "ended-by-second"}));
  EXPECT_EQ(sorted(first.unreported),
            (std::vector<std::string>{"cut-mark", "died", "linked", "odd-cause"}));

  note_restart_reported(jobs(), first.told);
  LeftoverJobs second = find_leftover_jobs(jobs());
  EXPECT_TRUE(second.unreported.empty());
  EXPECT_TRUE(second.unreported_stopped.empty());
  EXPECT_EQ(second.victims.size(), first.victims.size());
}

TEST_F(Recovery, FinishedJobsAreRebuiltWithTheirCountsAndOutcomes) {
  JobMeta m = meta_for("done", 4242);
  m.leader_start = "99@boot";
  m.air_id = "air-1";
  m.member = "ann";
  write_meta("done", m);
  ExitRecord plain;
  plain.code = 3;
  plain.wall_ms = 1234;
  write_exit("done", plain);
  tree_.write("jobs/done/out.log", "hello");
  tree_.write("jobs/done/err.log", "oops\n");

  write_meta("killed", meta_for("killed", 4243));
  write_exit("killed", ExitRecord{std::nullopt, std::nullopt, std::nullopt, 9, 10});
  // err.log missing: an empty spool.
  tree_.write("jobs/killed/out.log", "");

  write_meta("held", meta_for("held", 4244));
  tree_.write("jobs/held/exit.json",
              "{\"code\":0,\"quarantine_code\":\"no_such_code\",\"quarantined\":\"tree moved\","
              "\"signal\":null,\"wall_ms\":5}");

  // Not rebuilt: a meta.json that names another job, and an exit.json that does not parse.
  JobMeta forged = meta_for("../../etc", 1);
  write_meta("forged", forged);
  write_exit("forged", plain);
  write_meta("torn", meta_for("torn", 4245));
  tree_.write("jobs/torn/exit.json", "{\"code\":0,");

  std::map<std::string, std::shared_ptr<JobEntry>> by_id;
  for (auto& e : recover_previous_jobs(jobs())) by_id[e->job_id] = e;
  ASSERT_EQ(by_id.size(), 3u);

  auto done = by_id.at("done");
  EXPECT_EQ(done->state(), JobState::finished);
  EXPECT_EQ(done->argv0, "cargo");
  EXPECT_EQ(done->client, "laptop");
  EXPECT_EQ(done->air_id, std::optional<std::string>("air-1"));
  EXPECT_EQ(done->member, std::optional<std::string>("ann"));
  EXPECT_EQ(done->started_at_ms, 1'700'000'000'000u);
  EXPECT_EQ(done->pid, 4242u);
  EXPECT_EQ(done->pgid, 4242);
  EXPECT_EQ(done->leader_start, "99@boot");
  EXPECT_EQ(done->out->written.load(), 5u);
  EXPECT_EQ(done->err->written.load(), 5u);
  EXPECT_EQ(done->out->path(), jobs() / "done" / "out.log");
  EXPECT_TRUE(done->out->ended());
  EXPECT_TRUE(done->submitted_detached);
  EXPECT_TRUE(done->detached_by_request.load());
  EXPECT_FALSE(done->delivered.load());
  EXPECT_FALSE(done->frozen.load());
  EXPECT_TRUE(done->fabric_requires.empty());
  EXPECT_FALSE(done->repo.has_value());
  auto o = done->outcome->get();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->code, 3);
  EXPECT_EQ(o->signal, std::nullopt);
  EXPECT_EQ(o->wall_ms, 1234u);
  EXPECT_FALSE(o->quarantine.has_value());
  EXPECT_TRUE(done->outcome->closed());

  auto killed = by_id.at("killed")->outcome->get();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_EQ(killed->signal, 9);
  EXPECT_FALSE(killed->core_dumped);
  EXPECT_EQ(by_id.at("killed")->err->written.load(), 0u);

  auto held = by_id.at("held");
  EXPECT_EQ(held->state(), JobState::quarantined);
  EXPECT_EQ(held->outcome->get()->quarantine, std::optional<std::string>("tree moved"));
  EXPECT_EQ(held->outcome->get()->quarantine_code,
            std::optional(proto::error::MachineCode::unrecognised));

  // A job with a readable exit.json is no victim; one whose exit.json was cut has no result.
  EXPECT_EQ(reap(jobs(), 1ms), std::vector<std::string>{"torn"});
}

TEST_F(Recovery, AMissingJobsDirectoryGivesNothing) {
  EXPECT_TRUE(reap(tree_.path() / "nope").empty());
  EXPECT_TRUE(recover_previous_jobs(tree_.path() / "nope").empty());
}

TEST_F(Recovery, RebuiltJobsLeaveWithTheSweepAndTakeNothingOutsideAlong) {
  tree_.write("outside/keep.txt", "precious");
  write_meta("old", meta_for("old", 4246));
  ExitRecord r;
  r.code = 0;
  r.wall_ms = 1;
  write_exit("old", r);
  fs::create_directory_symlink(tree_.path() / "outside", jobs() / "old" / "escape");
  auto table = std::make_shared<JobTable>("/exe", jobs());
  table->adopt_recovered(recover_previous_jobs(jobs()));
  ASSERT_NE(table->get("old"), nullptr);
  // Undelivered and ended long ago (its start is in 2023): past a day.
  EXPECT_EQ(table->sweep_finished(50, 3600, 86400), 1u);
  EXPECT_EQ(table->get("old"), nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(jobs() / "old")));
  EXPECT_TRUE(fs::exists(tree_.path() / "outside" / "keep.txt"));
}

}  // namespace
}  // namespace merovane::agent::jobs
