// The snapshot builder: how each roster row, live entry and state file becomes a frame, with the
// live map copy and both clocks given by the test; and when the ledger caches read again.
#include "coord/snapshot.h"

#include <gtest/gtest.h>

#include "core/build.h"
#include "core/state/runtime_state.h"
#include "core/state/switch_state.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

using namespace std::chrono_literals;
using proto::ui::FaultClass;
using proto::ui::LinkState;
using merovane::testing::TempDir;

// Wall clock of every frame, in Unix seconds. Deadlines in the tests are written relative to it,
// so kNow + 1 is still ahead and kNow itself is the edge case. The frame reports it in
// milliseconds, 1800000000000.
constexpr std::uint64_t kNow = 1'800'000'000;

// Each test writes a roster and state files under dir_, fills live_ by hand and calls build(). The
// files are read from disk by the builder, so a changed RuntimeState or SwitchState has no effect
// until it is saved again.
class SnapshotTest : public ::testing::Test {
 protected:
  // The home is the temporary directory itself, so a workers.toml or config.toml written at its
  // root is the one the builder finds.
  SnapshotTest() {
    paths_.home = dir_.path();
    paths_.state = dir_ / "state";
    paths_.logs = dir_ / "logs";
    paths_.run = dir_ / "run";
  }

  // Puts the schema line first, so callers pass bare worker tables. A test that needs a broken
  // file writes workers.toml directly instead.
  void roster(const std::string& rows) { dir_.write("workers.toml", "schema = 1\n" + rows); }

  // Both clocks stand still for the whole test: mono_ is taken once, so a heartbeat does not age
  // while the test runs and its age can be compared for equality.
  SnapshotClock clock() const { return {mono_, kNow}; }

  // Each call hands over the same caches_, so a second build in one test sees what the first one
  // remembered: the last good roster and the ledgers already read. Tests of caching rely on this.
  proto::ui::UiFrame build(std::uint64_t seq = 1, const LinkAges& ages = {}) {
    return build_snapshot_from(paths_, live_, seq, clock(), caches_, ages);
  }

  /// A fresh entry whose heartbeat is `age` old.
  WorkerLive& beat(const std::string& id, std::chrono::milliseconds age) {
    WorkerLive w;
    // Counted back from the same mono_ that clock() gives the builder, so an age of 1500 ms comes
    // out as exactly 1500 in last_hb_age_ms.
    w.last_heartbeat = mono_ - age;
    w.build = "0.3.10+abc";
    w.os = "linux 6.1";
    w.claimable = true;
    w.jobs_running = 1;
    w.slots = 4;
    w.reasons = {"busy"};
    // Disk sizes go in as bytes and come out in units of 1024, so 4096 and 8192 show as 4 and 8.
    // The memory sizes below keep their unit.
    w.disk_free = 4096;
    w.disk_total = 8192;
    w.mem_free = 30;
    w.mem_total = 40;
    w.merovane_kb = 50;
    w.load1 = 1.5;
    w.cpu_cores = 8;
    proto::ui::RunningView r;
    r.worker = id;
    r.job_id = "j-" + id;
    r.argv0 = "cargo";
    r.started_at_ms = 42;
    r.state = "running";
    w.running = {r};
    // The assignment replaces the whole entry, so a second call for the same id also drops changes
    // such as down or down_reason. The returned reference points into the map, and adding other
    // workers does not invalidate it.
    return live_[id] = w;
  }

  // A ledger record with a job id made of worker and time, such as "a-100", so records stay
  // distinguishable within a test.
  static core::incident::RunRecord run(std::string worker, std::uint64_t ts) {
    core::incident::RunRecord r;
    r.ts = ts;
    // Must come before worker is moved from, or the id would be built from a moved-from string.
    r.job_id = worker + "-" + std::to_string(ts);
    r.argv0 = "cargo";
    r.worker = std::move(worker);
    r.wall_ms = 7;
    return r;
  }

  TempDir dir_;
  core::paths::Paths paths_;
  Clock::time_point mono_ = Clock::now();
  // Keyed by worker id. A roster row whose id has no entry here counts as never dialled.
  std::map<std::string, WorkerLive> live_;
  SnapshotCaches caches_;
};

// Both limits are inclusive: an age equal to stale_after is already stale, and one equal to
// lost_after already lost. With 200 and 900 ms, 199 is live, 200 and 899 are stale, 900 is lost.
TEST_F(SnapshotTest, HeartbeatAgeDecidesTheLinkAndWhetherJobsAreListed) {
  roster("[[worker]]\nid = \"w\"\ntransport = \"exec\"\n");
  // The fleet's limits, then the short ones a test hands the coordinator: each boundary is the
  // setting's, not a constant's.
  const LinkAges fleet;
  // The same 2900 ms appears under both settings: live by the fleet's limits, lost by these.
  const LinkAges short_ages{.stale_after = 200ms, .lost_after = 900ms};
  struct Case {
    const LinkAges* ages;
    std::chrono::milliseconds age;
    LinkState link;
    // Whether the entry's own values still show. A stale link keeps them; a lost one does not.
    bool fresh;
  } cases[] = {
      {&fleet, 0ms, LinkState::live, true},         {&fleet, 2900ms, LinkState::live, true},
      {&fleet, 3000ms, LinkState::stale, true},     {&fleet, 14900ms, LinkState::stale, true},
      {&fleet, 15000ms, LinkState::lost, false},    {&fleet, 60000ms, LinkState::lost, false},
      {&short_ages, 199ms, LinkState::live, true},  {&short_ages, 200ms, LinkState::stale, true},
      {&short_ages, 899ms, LinkState::stale, true}, {&short_ages, 900ms, LinkState::lost, false},
      {&short_ages, 2900ms, LinkState::lost, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.age.count() << " ms against "
                                      << c.ages->stale_after.count() << "/"
                                      << c.ages->lost_after.count());
    beat("w", c.age);
    auto f = build(1, *c.ages);
    ASSERT_EQ(f.workers.size(), 1u);
    const auto& v = f.workers[0];
    EXPECT_EQ(v.link, c.link);
    // The age is reported even for a lost link, unlike the values checked next.
    EXPECT_EQ(v.last_hb_age_ms, static_cast<std::uint64_t>(c.age.count()));
    EXPECT_EQ(v.claimable.has_value(), c.fresh);
    EXPECT_EQ(v.version.has_value(), c.fresh);
    // Once the link is lost, the system name no longer comes from the heartbeat. This row names no
    // platform, and the view then says "macos".
    EXPECT_EQ(v.os, c.fresh ? "linux 6.1" : "macos");
    EXPECT_EQ(f.running.size(), c.fresh ? 1u : 0u);
  }
}

// The down flag outranks the heartbeat's age: at 0 ms both workers would otherwise be live, and
// both entries carry one running job.
TEST_F(SnapshotTest, ADownLinkListsNoJobsHoweverFreshItsLastHeartbeat) {
  roster("[[worker]]\nid = \"up\"\ntransport = \"exec\"\n"
         "[[worker]]\nid = \"down\"\ntransport = \"exec\"\n");
  beat("up", 0ms);
  beat("down", 0ms).down = true;
  auto f = build();
  ASSERT_EQ(f.workers.size(), 2u);
  EXPECT_EQ(f.workers[1].link, LinkState::lost);
  ASSERT_EQ(f.running.size(), 1u);
  EXPECT_EQ(f.running[0].worker, "up");
}

// One roster row goes through four states. The saved restart intent stays in force from the second
// build on, so the later builds differ just in the live entry.
TEST_F(SnapshotTest, NeverDialledAnnouncedAndMismatchedBuilds) {
  roster("[[worker]]\nid = \"w\"\ntransport = \"exec\"\nplatform = \"linux\"\n");
  // Never dialled, nothing announced.
  auto f = build();
  // No live entry exists yet, so there is no age or fault to show and the reason is the fixed
  // never-dialled text.
  EXPECT_EQ(f.workers[0].link, LinkState::lost);
  EXPECT_EQ(f.workers[0].down_reason, std::string(kNeverDialled));
  EXPECT_FALSE(f.workers[0].last_hb_age_ms);
  EXPECT_FALSE(f.workers[0].down_fault);
  EXPECT_EQ(f.workers[0].os, "linux");

  core::state::RuntimeState rt;
  core::state::RestartIntent intent;
  // Sixty seconds ahead of the frame's clock, so the announced restart has not run out in any of
  // the builds below.
  intent.deadline_ts = kNow + 60;
  intent.expect_build = "0.3.11+new";
  rt.restarting["w"] = intent;
  ASSERT_TRUE(core::state::save_runtime(paths_, rt));
  f = build();
  // Still no live entry, but the announcement turns lost into restarting and removes the
  // never-dialled reason.
  EXPECT_EQ(f.workers[0].link, LinkState::restarting);
  EXPECT_FALSE(f.workers[0].down_reason);

  // Back with the expected build: live although the restart is still announced.
  beat("w", 1s).build = "0.3.11+new";
  f = build();
  EXPECT_EQ(f.workers[0].link, LinkState::live);
  EXPECT_EQ(f.workers[0].version, "0.3.11+new");

  // Any other build: restarting, with the entry's age, reason and fault.
  auto& old = beat("w", 1s);
  old.down_reason = "relay: gone";
  old.down_fault = FaultClass::daemon;
  f = build();
  EXPECT_EQ(f.workers[0].link, LinkState::restarting);
  EXPECT_EQ(f.workers[0].last_hb_age_ms, 1000u);
  EXPECT_EQ(f.workers[0].down_reason, "relay: gone");
  EXPECT_EQ(f.workers[0].down_fault, FaultClass::daemon);
  // The old build's version is withheld, and the system name comes from the roster's platform, not
  // from the heartbeat's "linux 6.1".
  EXPECT_FALSE(f.workers[0].version);
  EXPECT_EQ(f.workers[0].os, "linux");
}

TEST_F(SnapshotTest, ValueEdgesPauseRolesAndConfig) {
  roster(
      "[[worker]]\nid = \"w\"\ntransport = \"exec\"\nfabric = true\n"
      "[[worker]]\nid = \"relay\"\ntransport = \"exec\"\nrole = \"relay\"\n");
  auto& w = beat("w", 0ms);
  // Less than one whole unit of 1024 gives an absent value rather than 0, while exactly 1024 gives
  // 1.
  w.disk_free = 1023;
  w.disk_total = 1024;
  // A load of zero is a real reading and is kept, whereas zero free memory and zero cores count as
  // not reported.
  w.load1 = 0.0;
  w.mem_free = 0;
  w.cpu_cores = 0;
  // A member's pause is hers, whatever words her reason holds: only the machine's own switch,
  // whose text opens the reason, is the worker's veto.
  w.reasons = {"busy",
               "paused by member alice: off (merovane-panic: worker-local switch: off (from member "
               "alice as member alice)) - lifted by its holder",
               "worker-local switch: off (desk) - set at this machine",
               "worker-local switch: again"};
  proto::fabric::FabricEntry fe;
  fe.name = "db";
  w.fabric = {fe};
  beat("relay", 0ms);
  core::state::SwitchState sw;
  sw.mode = core::state::Mode::kPause;
  sw.reason = "lunch";
  // A pause ends at its until_ts, not after it: with the end equal to the frame's time the mode
  // already reads "on", although reason and end are still shown.
  sw.until_ts = kNow;
  ASSERT_TRUE(core::state::save_switch_state(paths_, sw));

  auto f = build();
  ASSERT_EQ(f.workers.size(), 1u);  // the relay row gets no view ...
  EXPECT_EQ(f.running.size(), 2u);  // ... but its jobs are listed
  const auto& v = f.workers[0];
  EXPECT_FALSE(v.disk_free_kb);
  EXPECT_EQ(v.disk_total_kb, 1u);
  EXPECT_EQ(v.load1, 0.0);
  EXPECT_FALSE(v.mem_free_b);
  EXPECT_FALSE(v.cpu_cores);
  // The third of four reasons is chosen. The second contains the phrase further in, and the fourth
  // starts with it but comes later.
  EXPECT_EQ(v.veto, "worker-local switch: off (desk) - set at this machine");
  EXPECT_EQ(v.fabric.size(), 1u);
  EXPECT_EQ(f.switch_view.mode, "on");
  EXPECT_EQ(f.switch_view.reason, "lunch");
  EXPECT_EQ(f.switch_view.until_ts, kNow);
  // No config.toml.
  EXPECT_EQ(f.fleet_follows_app, true);
  EXPECT_EQ(f.fleet_reach, proto::ui::FleetReach::reachable);
  EXPECT_EQ(f.mirror_build, std::string(core::build::build_id_static()));
  EXPECT_EQ(f.ts_ms, kNow * 1000);

  // One second later than the frame's clock is enough for the pause to be in force again.
  sw.until_ts = kNow + 1;
  ASSERT_TRUE(core::state::save_switch_state(paths_, sw));
  dir_.write("config.toml", "schema = 1\n[updates]\nfleet_follows_app = false\n");
  core::state::RuntimeState rt;
  rt.offline_until = kNow + 1;
  ASSERT_TRUE(core::state::save_runtime(paths_, rt));
  f = build();
  EXPECT_EQ(f.switch_view.mode, "pause");
  EXPECT_EQ(f.fleet_follows_app, false);
  EXPECT_EQ(f.fleet_reach, proto::ui::FleetReach::away);

  // A member's pause that ended, shown in the file, leaves another's in force: that one shows.
  core::state::SwitchState fleet;
  fleet.holds = {core::state::Hold{"member alice", "a", kNow, 1},
                 core::state::Hold{"member bob", "b", std::nullopt, 2}};
  // Stored as of kNow - 1, when alice's hold still has a second to run. At kNow it is over, and
  // bob's, which has no end, is what the frame must show.
  core::state::store_holds(fleet, fleet.holds, "member alice", kNow - 1);
  ASSERT_TRUE(core::state::save_switch_state(paths_, fleet));
  f = build();
  EXPECT_EQ(f.switch_view.mode, "off");
  EXPECT_EQ(f.switch_view.reason, "b");
}

// The first build must succeed, because it is what puts a good roster in caches_ for the second to
// fall back on. The error is reported next to the old rows, not in place of them.
TEST_F(SnapshotTest, BadRosterKeepsTheLastGoodOne) {
  roster("[[worker]]\nid = \"w\"\ntransport = \"exec\"\n");
  EXPECT_FALSE(build().registry_error);
  dir_.write("workers.toml", "schema = 1\n[[worker\n");
  auto f = build();
  ASSERT_EQ(f.workers.size(), 1u);
  EXPECT_EQ(f.workers[0].id, "w");
  ASSERT_TRUE(f.registry_error);
  EXPECT_NE(f.registry_error->find("cannot parse"), std::string::npos) << *f.registry_error;
}

TEST_F(SnapshotTest, RuntimeStateGivesBackoffLeaseAndStickyInKeyOrder) {
  roster("[[worker]]\nid = \"w\"\ntransport = \"exec\"\n");
  core::state::RuntimeState rt;
  // The frame gives the remaining wait, not the time of the next probe: kNow + 30 becomes 30.
  rt.breakers["w"] = {.failures = 2, .next_probe_ts = kNow + 30, .unknown = {}};
  // Two leases name this worker and the view has room for one. "alpha" sorts before "zeta", so it
  // is shown although it was added second.
  rt.leases["zeta"].worker = "w";
  rt.leases["alpha"].worker = "w";
  rt.leases["beta"].worker = "other";
  // Two entries of one repository point at the worker, yet the repository is listed once.
  rt.sticky["repo-b"] = {{"x", "w"}, {"y", "w"}};
  rt.sticky["repo-a"] = {{"x", "w"}};
  rt.sticky["repo-c"] = {{"x", "other"}};
  ASSERT_TRUE(core::state::save_runtime(paths_, rt));
  auto v = build().workers[0];
  EXPECT_EQ(v.backoff_secs, 30u);
  EXPECT_EQ(v.leased_by, "alpha");
  EXPECT_EQ(v.sticky_for, (std::vector<std::string>{"repo-a", "repo-b"}));

  // A probe that is due now leaves no wait, and the field is absent rather than 0.
  rt.breakers["w"].next_probe_ts = kNow;
  ASSERT_TRUE(core::state::save_runtime(paths_, rt));
  EXPECT_FALSE(build().workers[0].backoff_secs);
}

// Worker a has runs 100 to 114, of which the newest twelve are 103 to 114. The single run of b has
// its own allowance, which makes 13. No roster is written, so the runs do not depend on one.
TEST_F(SnapshotTest, RecentKeepsTheNewestTwelvePerWorkerOldestFirst) {
  for (std::uint64_t i = 0; i < 15; ++i) core::incident::append_run(paths_, run("a", 100 + i));
  core::incident::append_run(paths_, run("b", 500));
  auto f = build();
  ASSERT_EQ(f.recent.size(), 13u);
  EXPECT_EQ(f.recent.front().ts, 103u);
  EXPECT_EQ(f.recent[11].ts, 114u);
  EXPECT_EQ(f.recent.back().worker, "b");
}

TEST_F(SnapshotTest, LedgersAreReadAgainOnlyWhenTheirStampsChange) {
  core::incident::append_run(paths_, run("a", 100));
  core::incident::Incident latch;
  latch.ts = kNow;
  latch.key = "daemon:w";
  latch.latch = core::incident::Latch::kUntilCleared;
  latch.headline = "w: worker program not running";
  core::incident::append(paths_, latch);

  build();
  // One read for the job ledger and one for the incident ledger.
  EXPECT_EQ(caches_.ledger_reads(), 2u);
  auto f = build();
  EXPECT_EQ(caches_.ledger_reads(), 2u);  // nothing changed: no ledger read
  EXPECT_EQ(f.recent.size(), 1u);
  EXPECT_EQ(f.latches.size(), 1u);

  core::incident::append_run(paths_, run("a", 101));
  f = build();
  // The append touched the job ledger alone, so the incident ledger is served from the cache and
  // the count rises by one.
  EXPECT_EQ(caches_.ledger_reads(), 3u);
  EXPECT_EQ(f.recent.size(), 2u);

  // Rotation: the ledger becomes ".1" and a new one starts.
  std::filesystem::rename(paths_.jobs_jsonl(), dir_ / "jobs.jsonl.1");
  core::incident::append_run(paths_, run("a", 102));
  f = build();
  // One more read, although the rows now come from two files: runs 100 and 101 from the rotated
  // one and 102 from the new one.
  EXPECT_EQ(caches_.ledger_reads(), 4u);
  EXPECT_EQ(f.recent.size(), 3u);
}

// Pins field names, their order and the use of null for absent values, so a change in the line's
// format shows up here.
TEST_F(SnapshotTest, GoldenFrameLine) {
  roster("[[worker]]\nid = \"w\"\ntransport = \"ssh\"\nhost = \"w.lan\"\nfabric = true\n");
  auto& w = beat("w", 1500ms);
  w.reasons = {};
  // The count and the list of running jobs are separate reports: the frame shows 0 here and still
  // lists the job from beat().
  w.jobs_running = 0;
  core::incident::append_run(paths_, run("w", 100));
  core::state::RuntimeState rt;
  rt.leases["k"].worker = "w";
  ASSERT_TRUE(core::state::save_runtime(paths_, rt));
  std::string line = proto::ui::frame_json(build(7));
  const std::string build_text(core::build::build_id_static());
  // The build id varies between builds, so it is swapped for a fixed mark. If the id were not in
  // the line, replace would throw instead of comparing a wrong text.
  line.replace(line.find(build_text), build_text.size(), "@BUILD@");
  EXPECT_EQ(line,
            R"({"t":"snapshot","schema":1,"seq":7,"ts_ms":1800000000000,)"
            R"("switch":{"mode":"on","reason":null,"until_ts":null},)"
            R"("workers":[{"id":"w","link":"live","enabled":true,"claimable":true,)"
            R"("jobs_running":0,"slots":4,"reasons":[],"veto":null,"last_hb_age_ms":1500,)"
            R"("fabric":[],"backoff_secs":null,"leased_by":"k","sticky_for":[],"host":"w.lan",)"
            R"("version":"0.3.10+abc","disk_free_kb":4,"disk_total_kb":8,"mem_free_b":30,)"
            R"("mem_total_b":40,"merovane_kb":50,"load1":1.5,"cpu_cores":8,)"
            R"("down_reason":null,"down_fault":null,"os":"linux 6.1","repos":[]}],)"
            R"("running":[{"worker":"w","job_id":"j-w","argv0":"cargo","started_at_ms":42,)"
            R"("repo":null,"state":"running"}],)"
            R"("recent":[{"ts":100,"job_id":"w-100","repo":null,"project":null,"branch":null,)"
            R"("argv0":"cargo","worker":"w","wall_ms":7,"exit":null,"receipt":"ok"}],)"
            R"("latches":[],"registry_error":null,"mirror_build":"@BUILD@",)"
            R"("fleet_reach":"reachable","fleet_follows_app":true})");
}

}  // namespace
}  // namespace merovane::coord
