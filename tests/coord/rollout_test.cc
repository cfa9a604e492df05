// The rollout against an in-process live map, a fake `merovane` client (logs its arguments and
// exits as a per-worker table says) and a fake coordinator program that reports a build.
#include <gtest/gtest.h>

#include "coord/rollout.h"
#include "core/log/capture.h"
#include "core/state/incident.h"
#include "core/state/runtime_state.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

constexpr const char* kTarget = "0.3.10+aaa";
constexpr const char* kOld = "0.3.9+bbb";

// Dropped are the worker that is down, the one with no known build and the one already on the
// target. The idle pair comes out by name although beta is listed first; Zed with 1 job and gamma
// with 2 follow.
TEST(RolloutPlanTest, IdleBeforeBusyAlphaBeforeBetaAndOnlyWorkersBehind) {
  const std::vector<Candidate> cands = {
      {"gamma", kOld, 2, true},   {"beta", kOld, 0, true},    {"alpha", kOld, 0, true},
      {"down", kOld, 0, false},   {"unknown", std::nullopt, 0, true},
      {"current", kTarget, 0, true}, {"Zed", kOld, 1, true},
  };
  EXPECT_EQ(plan(cands, kTarget), (std::vector<std::string>{"alpha", "beta", "Zed", "gamma"}));
  EXPECT_TRUE(plan({}, kTarget).empty());
}

// Compares the whole serialized line, so the order of the fields, the nulls and the closing
// newline count too. The worker id must turn up in the key, the headline and the action.
TEST(RolloutFleetBehindTest, ExactFields) {
  const auto i = fleet_behind("w2", 1234);
  EXPECT_EQ(core::incident::incident_line(i),
            "{\"schema\":1,\"ts\":1234,\"code\":\"admission_paused\",\"kind\":\"info\","
            "\"key\":\"fleet-behind:w2\",\"latch\":\"momentary\",\"worker\":\"w2\",\"repo\":null,"
            "\"job_id\":null,\"headline\":\"w2 has been busy every time the fleet updated\","
            "\"detail\":\"it still runs an older build; nothing is wrong with it, it has simply "
            "never been idle when the wave came round\",\"actions\":[\"merovane update w2 "
            "--force\"],\"attended\":false,\"actor\":null,\"session\":null,\"pid\":null,"
            "\"via\":null,\"before\":null,\"after\":null}\n");
}

// Each test fills the live map with up(), scripts the client with answers(), and drives whole
// rounds with round(). It then reads the effects from outside: the client's call log, the captured
// log lines, and the record and incidents on disk.
class RolloutTest : public CoordTest {
 protected:
  RolloutTest() : cap_("merovane_coordinator=info", /*json=*/true) {
    fs::create_directories(bin_);
    // Every call is logged before its arguments are checked, so refused calls show up too. The
    // exit status is the first line of plan.<id>, which is then removed; a missing or used-up plan
    // means 0. With "1" in plan.b, the first update of b exits 1 and the second 0. The exec makes
    // the sleep replace the shell, so killing the client's process ends the sleep as well.
    merovane::testing::write_text(
        bin_ / "merovane",
        // Like a real client, it takes a word that begins with "-" as an option (and refuses
        // it) unless "--" came first.
        "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$*\" >> \"$d/calls\"\n"
        "[ \"$1\" = update ] || exit 64\nshift\n"
        "if [ \"$1\" = -- ]; then shift; else case \"$1\" in -*) exit 64;; esac; fi\n"
        "f=\"$d/plan.$1\"\ns=0\n"
        "if [ -s \"$f\" ]; then s=$(head -n 1 \"$f\"); tail -n +2 \"$f\" > \"$f.n\"; "
        "mv \"$f.n\" \"$f\"; fi\n"
        "if [ \"$s\" = hang ]; then exec sleep 30; fi\nexit \"$s\"\n");
    merovane::testing::write_text(
        bin_ / "merovane-coordinator",
        "#!/bin/sh\necho \"merovane-coordinator $(cat \"$(dirname \"$0\")/build\")\"\n");
    // The program on disk reports the target by default, so a round goes on to its wave. A test
    // that wants another build there rewrites this file or the script.
    merovane::testing::write_text(bin_ / "build", std::string(kTarget) + "\n");
    fs::permissions(bin_ / "merovane", fs::perms::owner_all);
    fs::permissions(bin_ / "merovane-coordinator", fs::perms::owner_all);
    settings_.self_exe = bin_ / "merovane-coordinator";
    settings_.target = kTarget;
    // Counts the request to exit instead of ending the test process.
    settings_.exit_process = [this] { ++exits_; };
    fs::create_directories(ctx_->paths.home);
  }
  // A heartbeat sets the build and the job count together, so a second call for the same id moves
  // the worker to a new build, and also brings back one that was marked down.
  void up(const std::string& id, const std::string& build, std::uint32_t jobs = 0) {
    proto::control::Heartbeat hb;
    hb.jobs_running = jobs;
    hb.slots = 4;
    map_.apply_heartbeat(id, hb, build, "linux");
  }
  // One exit status per update, in order. A second call for the same id replaces what was left of
  // the plan.
  void answers(const std::string& id, const std::vector<std::string>& codes) {
    std::string t;
    for (const auto& c : codes) t += c + "\n";
    merovane::testing::write_text(bin_ / ("plan." + id), t);
  }
  // Runs one round to its end on the runtime's threads while the test waits. False means either
  // that the round returned false or that it threw.
  bool round(Rollout& r) {
    std::promise<bool> done;
    auto got = done.get_future();
    asio::co_spawn(asio::make_strand(rt_.executor()), r.round(),
                   [&done](std::exception_ptr e, bool v) { done.set_value(!e && v); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return got.get();
  }
  // Hands over the logged calls and deletes the log, so each check sees just the calls made since
  // the one before.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(merovane::testing::slurp(bin_ / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    fs::remove(bin_ / "calls");
    return out;
  }
  // Counts matching lines, not matches, over the whole test so far; unlike calls(), it resets
  // nothing.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Reads the state from disk each time, so the tests check what was saved and not what the
  // Rollout holds in memory.
  std::optional<core::state::Rollout> record() const {
    return core::state::load_runtime(ctx_->paths).rollout;
  }
  std::vector<core::incident::Incident> incidents() const {
    return core::incident::read_since(ctx_->paths, 0);
  }

  core::telemetry::ScopedCapture cap_;
  fs::path bin_ = tmp_ / "bin";
  // Tests change the limits here before they construct their Rollout.
  RolloutSettings settings_;
  int exits_ = 0;
};

TEST_F(RolloutTest, AWaveAsksOnlyWorkersBehindInOrderAndDoesNotRedoDone) {
  up("beta", kOld);
  up("busy", kOld, 2);
  up("alpha", kOld);
  up("current", kTarget);
  up("gone", kOld);
  // Still on the old build but down, so the wave has to pass it by.
  map_.mark_down("gone", "connect: refused", LinkKind::ordinary);
  Rollout r(ctx_->paths, map_, settings_);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(calls(), (std::vector<std::string>{"update -- alpha", "update -- beta",
                                               "update -- busy"}));
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->target, kTarget);
  EXPECT_EQ(record()->done, (std::vector<std::string>{"alpha", "beta", "busy"}));
  EXPECT_EQ(count("took the new build"), 3u);
  EXPECT_EQ(count("\"behind\":3"), 1u);
  // The live map still shows the old builds: done is not redone while the target stays.
  EXPECT_TRUE(round(r));
  EXPECT_TRUE(calls().empty());
  // The whole fleet on the target: the record goes.
  up("alpha", kTarget);
  up("beta", kTarget);
  up("busy", kTarget);
  // "gone" is still down on the old build, and the record is dropped all the same: a worker that
  // cannot be reached does not keep a rollout open.
  EXPECT_TRUE(round(r));
  EXPECT_FALSE(record());
  EXPECT_EQ(exits_, 0);
}

// The ids are added out of order and come back sorted by bytes. Without the "--" the fake client
// would exit 64 for "--force" and "-h", and they would not end up in done.
TEST_F(RolloutTest, AWorkerIdThatLooksLikeAnOptionIsStillAnId) {
  // workers.toml names the workers; none of its names may turn into an option of the client.
  for (const char* id : {"--force", "-h", "--"}) up(id, kOld);
  Rollout r(ctx_->paths, map_, settings_);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"update -- --", "update -- --force", "update -- -h"}));
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->done, (std::vector<std::string>{"--", "--force", "-h"}));
  EXPECT_FALSE(record()->halted);
}

// Status 75 counts as busy: it neither halts the wave, as w2 is still asked after w1, nor marks
// the worker done. The count is kept per worker; a successful update clears it, and so does the
// incident raised at the twelfth busy answer.
TEST_F(RolloutTest, BusyAnswersCountToTheFleetBehindIncident) {
  up("w1", kOld, 1);
  up("w2", kOld, 1);
  answers("w1", {"75", "75", "75", "75", "75", "0"});
  answers("w2", std::vector<std::string>(13, "75"));
  Rollout r(ctx_->paths, map_, settings_);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(round(r));
  EXPECT_EQ(r.busy_count("w1"), 5u);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(r.busy_count("w1"), 0u);
  EXPECT_EQ(record()->done, (std::vector<std::string>{"w1"}));
  // Rounds seven to eleven bring w2 to eleven busy answers, one short of the incident.
  for (int i = 6; i < 11; ++i) EXPECT_TRUE(round(r));
  EXPECT_TRUE(incidents().empty());
  EXPECT_TRUE(round(r));  // w2's twelfth busy answer
  const auto got = incidents();
  ASSERT_EQ(got.size(), 1u);
  // The time comes from the clock, so it is taken from the result; every other field must match.
  auto want = fleet_behind("w2", got[0].ts);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(r.busy_count("w2"), 0u);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(r.busy_count("w2"), 1u);
  // w1 was busy 5 times before its update went through, and w2 in all 13 rounds.
  EXPECT_EQ(count("busy - it keeps the build it has"), 5u + 13u);
}

// Status 1 stops the wave at b, so c is not asked. The next round starts again at b, whose plan is
// used up and now gives 0, and leaves a alone because it is already in done.
TEST_F(RolloutTest, ABadUpdateHaltsTheWaveAndTheNextRetries) {
  up("a", kOld);
  up("b", kOld);
  up("c", kOld);
  answers("b", {"1"});
  Rollout r(ctx_->paths, map_, settings_);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(calls(), (std::vector<std::string>{"update -- a", "update -- b"}));
  EXPECT_EQ(record()->halted, "b");
  EXPECT_EQ(count("the update went bad - the wave stops here and the rest keep their build"), 1u);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(calls(), (std::vector<std::string>{"update -- b", "update -- c"}));
  EXPECT_EQ(record()->done, (std::vector<std::string>{"a", "b", "c"}));
}

// The client would sleep for 30 s against a limit of 500 ms. Running out of time is treated like a
// bad status: the worker is recorded as halted and b is not asked.
TEST_F(RolloutTest, AHungUpdateIsKilledAtItsLimitAndWentBad) {
  up("a", kOld);
  up("b", kOld);
  answers("a", {"hang"});
  settings_.update_limit = std::chrono::milliseconds(500);
  Rollout r(ctx_->paths, map_, settings_);
  EXPECT_TRUE(round(r));
  EXPECT_EQ(calls(), (std::vector<std::string>{"update -- a"}));
  EXPECT_EQ(record()->halted, "a");
}

TEST_F(RolloutTest, FleetFollowsAppFalseDoesNothing) {
  up("a", kOld);
  // A different build on disk would normally make the round step aside, so exits_ staying 0 shows
  // that the setting turns off that check as well as the wave.
  merovane::testing::write_text(bin_ / "build", "9.9.9+new\n");
  merovane::testing::write_text(ctx_->paths.config_toml(),
                                "schema = 1\n[updates]\nfleet_follows_app = false\n");
  Rollout r(ctx_->paths, map_, settings_);
  EXPECT_TRUE(round(r));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(record());
}

TEST_F(RolloutTest, AnotherBuildOnDiskStepsAside) {
  up("a", kOld);
  struct Case {
    const char* name;
    std::string version_script;
    int exits;
  };
  // Stepping aside takes a clean exit within the limit, two words of output, a "+" in the version
  // and a build other than the target. Each of the last four rows breaks one of these, and the
  // coordinator then stays.
  const Case cases[] = {
      {"same build", "echo \"merovane-coordinator " + std::string(kTarget) + "\"", 0},
      {"another build", "echo 'merovane-coordinator 0.4.0+ccc'", 1},
      {"no '+' in the word", "echo 'merovane-coordinator 0.4.0'", 0},
      {"fails", "echo 'merovane-coordinator 0.4.0+ccc'; exit 3", 0},
      {"one word", "echo '0.4.0+ccc'", 0},
      {"hangs", "sleep 30", 0},
  };
  settings_.version_limit = std::chrono::milliseconds(500);
  fs::remove(bin_ / "merovane");  // no client: a round that stays ends before any wave
  for (const auto& c : cases) {
    merovane::testing::write_text(bin_ / "merovane-coordinator", "#!/bin/sh\n" + c.version_script + "\n");
    exits_ = 0;
    Rollout r(ctx_->paths, map_, settings_);
    // A round returns false exactly when it steps aside, which is the caller's sign to stop.
    EXPECT_EQ(round(r), c.exits == 0) << c.name;
    EXPECT_EQ(exits_, c.exits) << c.name;
  }
  // One line over all six cases, from the single one that steps aside.
  EXPECT_EQ(count("a newer mirror is installed on this machine - stepping aside so it takes over"),
            1u);
}

TEST_F(RolloutTest, BuildAlarmsResolveOnceTheWorkerIsUpOnTheTarget) {
  core::incident::Incident red;
  red.key = "update-red:big";
  red.worker = "big";
  red.headline = "big failed its update";
  red.latch = core::incident::Latch::kUntilCleared;
  red.kind = core::incident::IncidentKind::kNeedsYou;
  red.ts = core::incident::now_ts();
  core::incident::append(ctx_->paths, red);
  up("big", kTarget);
  // The map has seen big on the target, but it is down now, and "other" being up there says
  // nothing about big. The alarm has to stay open until big itself is back.
  map_.mark_down("big", "gone", LinkKind::ordinary);
  up("other", kTarget);
  retract_build_alarms(ctx_->paths, candidates(map_), kTarget);
  EXPECT_EQ(core::incident::open_latches(ctx_->paths).size(), 1u);
  up("big", kTarget);
  retract_build_alarms(ctx_->paths, candidates(map_), kTarget);
  EXPECT_TRUE(core::incident::open_latches(ctx_->paths).empty());
  const auto got = incidents();
  // Resolving appends a second incident and leaves the first in the log; the latch closes because
  // the newer entry is kResolved.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].headline, "big is on this build");
  EXPECT_EQ(got[1].code, proto::error::MachineCode::cap_missing);
  EXPECT_EQ(got[1].latch, core::incident::Latch::kResolved);
}

}  // namespace
}  // namespace merovane::coord::testing
