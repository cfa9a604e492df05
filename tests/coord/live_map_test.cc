// The live map's rules: what a heartbeat, a job list and a link end each change in one worker's
// entry, and when the nudge is raised.
#include "coord/live_map.h"

#include <algorithm>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/log/capture.h"

namespace merovane::coord {
namespace {

namespace ctl = proto::control;
using proto::ui::FaultClass;

// Feeds a LiveMap heartbeats, job lists, link ends and removals by hand, with no link behind it,
// and reads the worker's entry back after each step. Order matters: a heartbeat or a link end
// creates an entry, while a job list only fills one that exists, so a heartbeat comes first
// wherever rows are expected. The map and the fixture share one Nudge, which a test empties with
// try_take to learn whether a call raised it. The closing tests use a Nudge alone, first as a
// plain permit and then with coroutines waiting on it.
proto::jobs::JobRow row(std::string id, std::string state) {
  proto::jobs::JobRow r;
  r.job_id = std::move(id);
  r.state = std::move(state);
  r.argv0 = "cargo";
  r.started_at_ms = 42;
  r.repo = "r1";
  r.air_id = "abc";
  return r;
}

// Only jobs_running is a parameter, because the nudge depends on how it changes from one heartbeat
// to the next. The other fields are filled with nonzero values, so an entry that took them over
// differs from the bare one that a link end creates.
ctl::Heartbeat beat(std::uint32_t jobs_running) {
  ctl::Heartbeat hb;
  hb.jobs_running = jobs_running;
  hb.slots = 4;
  hb.cpu_cores = 8;
  hb.load1 = 1.5;
  hb.disk_free = 10;
  hb.disk_total = 20;
  hb.mem_free = 30;
  hb.mem_total = 40;
  hb.merovane_kb = 50;
  hb.claimable = true;
  hb.reasons = {"busy"};
  return hb;
}

class LiveMapTest : public ::testing::Test {
 protected:
  // Declared before map_, which is built from it: members are constructed in this order and
  // destroyed in reverse, so the nudge is there for the map's whole life.
  Nudge nudge_;
  LiveMap map_{nudge_};
};

TEST_F(LiveMapTest, MarkDownOfAWorkerNeverSeenCreatesABareDownEntry) {
  // Trace level lets the fault class through; the next test captures at the default level, where
  // it must be absent.
  core::telemetry::ScopedCapture cap("merovane_coordinator=trace");
  map_.mark_down("w1", "connect: ssh refused", LinkKind::sshd);
  auto w = map_.get("w1");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->down);
  EXPECT_EQ(w->down_reason, "connect: ssh refused");
  EXPECT_EQ(w->down_fault, FaultClass::sshd);
  EXPECT_FALSE(w->build);
  EXPECT_FALSE(w->os);
  EXPECT_TRUE(w->running.empty());
  EXPECT_TRUE(w->reasons.empty());
  EXPECT_EQ(w->jobs_running, 0u);
  EXPECT_EQ(w->slots, 0u);
  EXPECT_EQ(w->disk_total, 0u);
  EXPECT_EQ(w->load1, 0.0);
  EXPECT_FALSE(w->claimable);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("mirror link down"), std::string::npos);
  // The search is case-sensitive, so the "ssh" inside the reason cannot satisfy it; only the class
  // name can.
  EXPECT_NE(cap.lines()[0].find("Sshd"), std::string::npos);
}

// At the level a user's coordinator logs, the line says what happened in words; the class the
// supervisor sorted the fault into ("Spoken", "Sshd") comes with debug.
TEST_F(LiveMapTest, ALinkDownSaysItsReasonWithoutTheFaultClassAtTheDefaultLevel) {
  core::telemetry::ScopedCapture cap(core::telemetry::kDefaultFilter);
  map_.mark_down("w1", "handshake: refused", LinkKind::spoken);
  // Stops the test if no line was logged, since the checks below index the first one.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("mirror link down"), std::string::npos) << cap.lines()[0];
  EXPECT_NE(cap.lines()[0].find("handshake: refused"), std::string::npos) << cap.lines()[0];
  // The reason given above contains neither "class" nor "Spoken", so a hit here or on the next
  // check could only come from the fault class being logged.
  EXPECT_EQ(cap.lines()[0].find("class"), std::string::npos) << cap.lines()[0];
  EXPECT_EQ(cap.lines()[0].find("Spoken"), std::string::npos) << cap.lines()[0];
}

TEST_F(LiveMapTest, EveryKindGivesItsFaultClass) {
  const std::pair<LinkKind, FaultClass> cases[] = {
      {LinkKind::sshd, FaultClass::sshd},         {LinkKind::daemon, FaultClass::daemon},
      {LinkKind::spoken, FaultClass::spoken},     {LinkKind::away, FaultClass::away},
      {LinkKind::ordinary, FaultClass::ordinary},
  };
  // Worked through the rule below: a kind of value 0 keeps the low byte, 0x03; value 3 shifts by
  // 24 and gives 0x04; value 4 shifts by 32 and gives 0. That last shift needs the 64-bit operand,
  // as shifting a 32-bit integer by its full width is undefined.
  for (const auto& [kind, cls] : cases) {
    map_.mark_down("w", "x", kind);
    EXPECT_EQ(map_.get("w")->down_fault, cls) << static_cast<int>(kind);
    // The byte rule: kind k gives class (0x04010203 >> 8k) & 0xFF.
    EXPECT_EQ(static_cast<std::uint64_t>(cls),
              (std::uint64_t{0x04010203} >> (8 * static_cast<int>(kind))) & 0xFF);
  }
}

TEST_F(LiveMapTest, HeartbeatAfterALinkEndClearsDownAndKeepsRowsAsUnknown) {
  map_.apply_heartbeat("w1", beat(1), "0.3.10+abc", "linux");
  // Has to follow a heartbeat, or the list would be dropped for want of an entry.
  map_.apply_job_listed("w1", {row("j1", "running")});
  map_.mark_down("w1", "heartbeat silence or channel closed", LinkKind::ordinary);
  auto down = map_.get("w1");
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->down);
  // The row survives the link end, but its last reported state can no longer be vouched for, so it
  // turns to "unknown".
  ASSERT_EQ(down->running.size(), 1u);
  EXPECT_EQ(down->running[0].state, "unknown");
  // Everything else the link end leaves as it was.
  EXPECT_EQ(down->build, "0.3.10+abc");
  EXPECT_EQ(down->slots, 4u);

  map_.apply_heartbeat("w1", beat(1), "0.3.11+def", "linux");
  auto up = map_.get("w1");
  EXPECT_FALSE(up->down);
  EXPECT_FALSE(up->down_reason);
  EXPECT_FALSE(up->down_fault);
  EXPECT_EQ(up->build, "0.3.11+def");
  // A heartbeat carries a count of running jobs, not their states, so the kept row stays "unknown"
  // until the next job list replaces it.
  ASSERT_EQ(up->running.size(), 1u);
  EXPECT_EQ(up->running[0].state, "unknown");
  map_.apply_job_listed("w1", {row("j1", "running")});
  EXPECT_EQ(map_.get("w1")->running[0].state, "running");
}

TEST_F(LiveMapTest, NudgeOnceWhenAWorkerBecomesIdle) {
  map_.apply_heartbeat("w1", beat(3), "b", "os");
  // Three running jobs is not idle, so no permit is stored. The step from 3 to 0 raises one, and 0
  // to 0 raises none; each try_take also empties the nudge, so the next check sees only the latest
  // heartbeat's effect.
  EXPECT_FALSE(nudge_.try_take());
  map_.apply_heartbeat("w1", beat(0), "b", "os");
  EXPECT_TRUE(nudge_.try_take());
  map_.apply_heartbeat("w1", beat(0), "b", "os");
  EXPECT_FALSE(nudge_.try_take());
}

TEST_F(LiveMapTest, JobListWithoutAnEntryChangesNothing) {
  map_.apply_job_listed("ghost", {row("j1", "running")});
  EXPECT_FALSE(map_.get("ghost"));
  EXPECT_TRUE(map_.copy().empty());
}

TEST_F(LiveMapTest, OnlyRunningSuspendedAndCancellingRowsAreKeptInOrder) {
  map_.apply_heartbeat("w1", beat(3), "b", "os");
  map_.apply_job_listed("w1", {row("a", "running"), row("b", "queued"), row("c", "suspended"),
                               row("d", "finished"), row("e", "cancelling"), row("f", "parked"),
                               row("g", "quarantined"), row("h", "exploded")});
  auto w = map_.get("w1");
  ASSERT_EQ(w->running.size(), 3u);
  EXPECT_EQ(w->running[0].job_id, "a");
  EXPECT_EQ(w->running[1].job_id, "c");
  EXPECT_EQ(w->running[2].job_id, "e");
  EXPECT_EQ(w->running[1].state, "suspended");
  // The job row has no worker set by row(); the name comes from the id passed to apply_job_listed.
  EXPECT_EQ(w->running[0].worker, "w1");
  EXPECT_EQ(w->running[0].argv0, "cargo");
  EXPECT_EQ(w->running[0].started_at_ms, 42u);
  EXPECT_EQ(w->running[0].repo, "r1");
}

// Every text of an entry, for the bounds below.
std::vector<std::string> texts_of(const WorkerLive& w) {
  // Unset optional texts go in as empty strings, which pass both bounds. A text field added to
  // WorkerLive must be added here too, or the size test will not look at it.
  std::vector<std::string> out(w.reasons.begin(), w.reasons.end());
  for (const auto& r : w.running) {
    out.insert(out.end(), {r.job_id, r.argv0, r.state, r.repo.value_or("")});
  }
  for (const auto& f : w.fabric) out.insert(out.end(), {f.name, f.reason.value_or(""), f.air});
  for (const auto& r : w.repos) out.push_back(r.ident);
  for (const auto* t : {&w.build, &w.os, &w.down_reason}) out.push_back(t->value_or(""));
  return out;
}

bool holds_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and count as
    // below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

TEST_F(LiveMapTest, AHostileWorkersTextsAndListsAreCutToSize) {
  const std::string mib_of_controls(1 << 20, '\x01');
  const std::string mib_of_text(1 << 20, 'x');
  struct Case {
    const char* name;
    // Edits the heartbeat, build and os in place, after the loop has filled them with ordinary
    // values, so a case spells out only what it makes oversized.
    std::function<void(ctl::Heartbeat&, std::string& build, std::string& os)> beat;
    std::vector<proto::jobs::JobRow> jobs;
    std::string down;  // a link end given after the heartbeat, when not empty
  };
  auto running = [](std::string id, std::string argv0, std::string repo) {
    proto::jobs::JobRow r = row(std::move(id), "running");
    r.argv0 = std::move(argv0);
    r.repo = std::move(repo);
    return r;
  };
  const Case cases[] = {
      {"a refusal of 1 MiB of control characters",
       [&](ctl::Heartbeat& hb, std::string&, std::string&) { hb.reasons = {mib_of_controls}; }},
      {"a hundred thousand refusals",
       [](ctl::Heartbeat& hb, std::string&, std::string&) {
         // Each text is short, so the number of rows is what gets tested, yet it starts with an
         // escape byte, so the rows that are kept must still be cleaned.
         hb.reasons.assign(100000, "\x1b[2J");
       }},
      {"a build and an os of 1 MiB",
       [&](ctl::Heartbeat&, std::string& build, std::string& os) {
         build = mib_of_text;
         os = mib_of_controls;
       }},
      {"a thousand fabric services with long names, reasons and air ids",
       [](ctl::Heartbeat& hb, std::string&, std::string&) {
         proto::fabric::FabricEntry e;
         e.name = std::string(10000, '\n');
         e.reason = std::string(10000, 'r');
         e.air = std::string(10000, '\x7f');
         hb.fabric.assign(1000, e);
       }},
      {"a thousand repositories with long names",
       [](ctl::Heartbeat& hb, std::string&, std::string&) {
         proto::repo::RepoLoad r;
         r.ident = std::string(10000, '\r');
         hb.repos.assign(1000, r);
       }},
      {"one running job whose texts are 1 MiB each",
       [](ctl::Heartbeat&, std::string&, std::string&) {},
       {running(mib_of_controls, mib_of_text, mib_of_controls)}},
      {"fifty thousand running jobs",
       [](ctl::Heartbeat&, std::string&, std::string&) {},
       std::vector<proto::jobs::JobRow>(50000, running("j\x02", "make\n", "r"))},
      {"a link end of 1 MiB", [](ctl::Heartbeat&, std::string&, std::string&) {}, {},
       "handshake: " + mib_of_controls},
  };
  for (const auto& c : cases) {
    // A fresh map per case, so no entry carries over. The nudge is shared, but nothing here reads
    // it.
    LiveMap map(nudge_);
    ctl::Heartbeat hb = beat(1);
    std::string build = "0.3.10+abc", os = "linux";
    c.beat(hb, build, os);
    map.apply_heartbeat("w1", hb, build, os);
    map.apply_job_listed("w1", c.jobs);
    // Comes last, so the entry holds its lists and the down reason together when the bounds are
    // checked.
    if (!c.down.empty()) map.mark_down("w1", c.down, LinkKind::spoken);
    const auto w = map.get("w1");
    ASSERT_TRUE(w) << c.name;
    for (std::size_t n : {w->reasons.size(), w->running.size(), w->fabric.size(), w->repos.size()}) {
      EXPECT_LE(n, kWorkerListRows) << c.name;
    }
    for (const auto& t : texts_of(*w)) {
      // Measured on the stored text, so the limit includes what escaping adds and the mark left by
      // a cut.
      EXPECT_LE(t.size(), kWorkerTextBytes) << c.name;
      EXPECT_FALSE(holds_control_character(t)) << c.name << ": " << t.substr(0, 40);
    }
  }
}

TEST_F(LiveMapTest, ShortTextsAreKeptAndControlCharactersShown) {
  ctl::Heartbeat hb = beat(1);
  hb.reasons = {"worker-local switch: off", "line\nbreak"};
  map_.apply_heartbeat("w1", hb, "0.3.10+abc", "linux");
  map_.apply_job_listed("w1", {row("j1", "running")});
  auto w = map_.get("w1");
  ASSERT_TRUE(w);
  // The newline is stored as a backslash and an "n": ten bytes come in and eleven are kept.
  EXPECT_EQ(w->reasons, (std::vector<std::string>{"worker-local switch: off", "line\\nbreak"}));
  EXPECT_EQ(w->build, "0.3.10+abc");
  EXPECT_EQ(w->running.at(0).job_id, "j1");
  EXPECT_EQ(w->running.at(0).argv0, "cargo");

  // A cut text says so, and keeps its head.
  hb.reasons = {std::string(300, 'x')};
  // The second heartbeat replaces the reasons, so index 0 now holds the long text: its first 200
  // bytes intact, then the mark.
  map_.apply_heartbeat("w1", hb, "b", "o");
  const std::string cut = map_.get("w1")->reasons.at(0);
  EXPECT_EQ(cut.substr(0, 200), std::string(200, 'x'));
  EXPECT_NE(cut.find("bytes cut]"), std::string::npos) << cut;
}

TEST_F(LiveMapTest, RemoveForgetsTheWorker) {
  map_.apply_heartbeat("w1", beat(0), "b", "os");
  EXPECT_TRUE(map_.is_up("w1"));
  map_.remove("w1");
  EXPECT_FALSE(map_.get("w1"));
  EXPECT_FALSE(map_.is_up("w1"));
}

TEST(NudgeTest, ASinglePermitThatRaisingTwiceDoesNotDouble) {
  Nudge n;
  EXPECT_FALSE(n.try_take());
  n.raise();
  n.raise();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(NudgeTest, AWaiterIsWokenOnceAndAStoredPermitIsTakenAtOnce) {
  // Declared before io, so it outlives the context and any handlers still queued there.
  Nudge n;
  asio::io_context io;
  int woke = 0;
  auto run_until = [&](int n_woke) {
    for (int i = 0; i < 2000 && woke < n_woke; ++i) {
      // An io_context that ran out of work stays stopped until restarted, and run_for would return
      // at once. The loop gives up after 2000 rounds of 5 ms, ten seconds at most.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  };
  asio::co_spawn(io, n.wait(), [&](std::exception_ptr) { ++woke; });
  // Runs the coroutine as far as its wait; the count staying 0 shows that it is suspended there.
  io.poll();
  EXPECT_EQ(woke, 0);
  n.raise();
  run_until(1);
  EXPECT_EQ(woke, 1);
  EXPECT_FALSE(n.try_take());  // the waiter took the permit

  n.raise();
  n.raise();
  asio::co_spawn(io, n.wait(), [&](std::exception_ptr) { ++woke; });
  run_until(2);
  EXPECT_EQ(woke, 2);
  // The two raises left one permit, and it is gone.
  asio::co_spawn(io, n.wait(), [&](std::exception_ptr) { ++woke; });
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 2);
  // Releases the third waiter, which also shows that the nudge still works after its permit was
  // used up.
  n.raise();
  run_until(3);
  EXPECT_EQ(woke, 3);
}

}  // namespace
}  // namespace merovane::coord
