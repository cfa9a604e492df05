// The mirror against real workers: three `merovaned serve` daemons reached through exec rows and
// one behind a real sshd, a job seen running and ending, a killed daemon redialled and its latch
// resolved, the announced-restart wait, and an aborted supervisor.
#include <regex>

#include <gtest/gtest.h>

#include "coord/supervisor.h"
#include "core/build.h"
#include "core/log/capture.h"
#include "core/state/incident.h"
#include "core/state/runtime_state.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/daemon.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/wire_client.h"

namespace merovane::coord::testing {
namespace {

using merovane::testing::Daemon;
using merovane::testing::SshdFixture;
using merovane::testing::WireClient;

// Counts matching lines, not occurrences: a line holding `a` twice adds one. `b` must be in the
// same line, in either order; left empty it filters nothing, because finding an empty string
// succeeds at position 0.
std::size_t count_text(const std::vector<std::string>& lines, const std::string& a,
                       const std::string& b = "") {
  std::size_t n = 0;
  for (const auto& l : lines) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) ++n;
  }
  return n;
}

class FleetTest : public CoordTest {
 protected:
  // One home per index under the test's temporary directory, so `home_of(1)` ends in `d1`. A
  // daemon restarted with the same index comes back where the roster row already points.
  std::string home_of(int i) { return (tmp_ / ("d" + std::to_string(i))).string(); }
};

TEST_F(FleetTest, FourWorkersLiveAndAJobSeenRunningThenEnded) {
  Daemon d1(home_of(1)), d2(home_of(2)), d3(home_of(3));
  const fs::path worker_home = tmp_ / "d4";
  SshdFixture sshd(worker_sshd(worker_home));
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  Daemon d4(worker_home);
  // All four must be ready before the roster is applied, so a worker that fails to come up below
  // points to the link and not to a slow daemon start.
  for (Daemon* d : {&d1, &d2, &d3, &d4}) ASSERT_TRUE(d->wait_ready()) << d->log();
  sshd.install_client(ctx_->paths.home, "w4");

  std::string roster = "schema = 1\n";
  for (int i = 1; i <= 3; ++i) {
    roster += "[[worker]]\nid = \"w" + std::to_string(i) + "\"\ntransport = \"exec\"\nmerovaned = \"" +
              std::string(MEROVANED_PATH) + "\"\nhome = \"" + home_of(i) + "\"\n";
  }
  roster += "[[worker]]\nid = \"w4\"\ntransport = \"ssh\"\nhost = \"127.0.0.1\"\nport = " +
            std::to_string(sshd.port()) + "\nremote_merovaned = \"" + MEROVANED_PATH +
            "\"\nplatform = \"linux\"\n";
  merovane::testing::write_text(ctx_->paths.workers_toml(), roster);

  {
    // The inner scope destroys the watcher before the ssh master is closed at the end of the test,
    // so the close does not pull the connection from under a live mirror.
    RegistryWatcher watcher(rt_.executor(), ctx_);
    watcher.apply(core::config::load_workers(ctx_->paths));
    for (const char* id : {"w1", "w2", "w3", "w4"}) {
      // Being up is asserted first because the lines below dereference the map entry without
      // checking it.
      ASSERT_TRUE(eventually([&] { return map_.is_up(id); }, std::chrono::seconds(60))) << id;
      auto w = map_.get(id);
      EXPECT_EQ(w->build, std::string(core::build::build_id_static())) << id;
      ASSERT_TRUE(w->os) << id;
      EXPECT_FALSE(w->os->empty()) << id;
      EXPECT_GT(w->cpu_cores, 0u) << id;
    }

    // A job on w1: it shows in `running` once the heartbeat's count moves.
    WireClient client = merovane::testing::connect_ready(d1);
    // The job polls for this file every 0.05 s and ends once it exists, so the test decides when
    // the job stops and can watch it running for as long as it needs.
    const fs::path stop = tmp_ / "stop-job";
    ASSERT_TRUE(client.send(merovane::testing::shell_job(
        "job-1", "while [ ! -e " + stop.string() + " ]; do sleep 0.05; done")));
    ASSERT_TRUE(eventually([&] {
      auto w = map_.get("w1");
      return w && w->running.size() == 1 && w->running[0].job_id == "job-1" &&
             w->running[0].state == "running";
    })) << d1.log();
    // Drains nudges left from the links coming up and the job starting. This has to happen before
    // the stop file is written; otherwise the nudge expected below could be an old one.
    while (nudge_.try_take()) {
    }
    merovane::testing::write_text(stop, "");
    ASSERT_TRUE(eventually([&] { return map_.get("w1")->jobs_running == 0; }));
    EXPECT_TRUE(nudge_.try_take());
    // Later heartbeats at zero raise nothing more; the job list empties `running`.
    EXPECT_TRUE(eventually([&] { return map_.get("w1")->running.empty(); }));
    // The one nudge for the job's end was taken above, so a second here would mean that emptying
    // `running` had raised its own.
    EXPECT_FALSE(nudge_.try_take());
    client.close();
  }
  // The row is rebuilt by hand with the roster's id, host and port, so that the dial made from it
  // addresses the master the mirror used for w4.
  core::config::WorkerEntry w4;
  w4.id = "w4";
  w4.transport = "ssh";
  w4.host = "127.0.0.1";
  w4.port = static_cast<std::uint16_t>(sshd.port());
  if (auto dial = core::wire::Dial::to_worker(w4)) dial->close_master(ctx_->paths);
}

TEST_F(FleetTest, KilledDaemonIsRedialledAndItsLatchResolvedOnce) {
  core::telemetry::ScopedCapture cap("merovane_coordinator=info", /*json=*/true);
  // Held by pointer so the daemon can be ended and a new one started on the same home while the
  // watcher keeps running.
  auto daemon = std::make_unique<Daemon>(home_of(1));
  ASSERT_TRUE(daemon->wait_ready()) << daemon->log();
  merovane::testing::write_text(
      ctx_->paths.workers_toml(),
      "schema = 1\n[[worker]]\nid = \"w1\"\ntransport = \"exec\"\nmerovaned = \"" +
          std::string(MEROVANED_PATH) + "\"\nhome = \"" + home_of(1) + "\"\n");
  RegistryWatcher watcher(rt_.executor(), ctx_);
  watcher.apply(core::config::load_workers(ctx_->paths));
  ASSERT_TRUE(eventually([&] { return map_.is_up("w1"); }));

  daemon.reset();  // SIGTERM; it exits at once without jobs
  // The entry stays in the map when the link falls and is marked `down`, so the test looks for the
  // flag and not for a missing worker.
  ASSERT_TRUE(eventually([&] {
    auto w = map_.get("w1");
    return w && w->down;
  }));
  // Redialled while it is gone: more link ends pile up, each in the relay's own words.
  ASSERT_TRUE(eventually([&] {
    return count_text(cap.lines(), "relay: daemon not reachable at " + home_of(1)) >= 3;
  }));
  // The latch is planted while w1 is down, and exactly one must be open, so its disappearance
  // later can be tied to the worker's return.
  core::incident::append(ctx_->paths, core::incident::daemon_not_running("w1", "x", "y"));
  ASSERT_EQ(core::incident::open_latches(ctx_->paths).size(), 1u);

  daemon = std::make_unique<Daemon>(home_of(1));
  ASSERT_TRUE(daemon->wait_ready()) << daemon->log();
  ASSERT_TRUE(eventually([&] { return map_.is_up("w1"); }));
  EXPECT_TRUE(eventually([&] { return core::incident::open_latches(ctx_->paths).empty(); }));
  // Give the session a few more heartbeats: nothing is appended twice, logged twice.
  const auto seen = map_.get("w1")->last_heartbeat;
  ASSERT_TRUE(eventually([&] { return map_.get("w1")->last_heartbeat > seen + std::chrono::seconds(2); }));
  // The link comes up twice under this capture, yet one such line is expected. Both counts being 1
  // means that same line carries the class `unexplained`; the test recorded no restart intent for
  // w1.
  EXPECT_EQ(count_text(cap.lines(), "mirror link up"), 1u);
  EXPECT_EQ(count_text(cap.lines(), "mirror link up", "\"class\":\"unexplained\""), 1u);
  const auto incidents = core::incident::read_since(ctx_->paths, 0);
  std::size_t again = 0;
  for (const auto& i : incidents) again += i.headline == "w1 is serving again" ? 1 : 0;
  EXPECT_EQ(again, 1u);
}

TEST_F(FleetTest, RedialWaitsGrowThenAreCappedAfterTheLinkFell) {
  core::telemetry::ScopedCapture cap("merovane_coordinator=debug", /*json=*/true);
  auto daemon = std::make_unique<Daemon>(home_of(1));
  ASSERT_TRUE(daemon->wait_ready()) << daemon->log();
  merovane::testing::write_text(
      ctx_->paths.workers_toml(),
      "schema = 1\n[[worker]]\nid = \"w1\"\ntransport = \"exec\"\nmerovaned = \"" +
          std::string(MEROVANED_PATH) + "\"\nhome = \"" + home_of(1) + "\"\n");
  RegistryWatcher watcher(rt_.executor(), ctx_);
  watcher.apply(core::config::load_workers(ctx_->paths));
  ASSERT_TRUE(eventually([&] { return map_.is_up("w1"); }));
  daemon.reset();
  // Parses the whole capture anew on each call and keeps log order, so index 0 is the first wait
  // after the link fell.
  auto waits = [&] {
    std::vector<long> ms;
    const std::regex wait_ms("\"wait_ms\":([0-9]+)");
    for (const auto& l : cap.lines()) {
      std::smatch m;
      if (l.find("mirror redial scheduled") != std::string::npos && std::regex_search(l, m, wait_ms)) {
        ms.push_back(std::stol(m[1]));
      }
    }
    return ms;
  };
  // Seven waits cover four growing ones, one at the edge of the cap and two that must sit on it.
  ASSERT_TRUE(eventually([&] { return waits().size() >= 7; }, std::chrono::seconds(60)));
  const auto got = waits();
  // The fast timing's 2 s, 3 s, 4.5 s, 6.75 s (each within its 20 % jitter), then the 10 s cap.
  const double nominal[] = {100, 150, 225, 337.5};
  // The extra 1 ms each way absorbs rounding: a nominal 100 accepts 79 to 121.
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(got[i], static_cast<long>(nominal[i] * 0.8) - 1) << i;
    EXPECT_LE(got[i], static_cast<long>(nominal[i] * 1.2) + 1) << i;
  }
  // The next step is 337.5 * 1.5 = 506.25, which jitter can bring down to about 405, so just the
  // upper bound holds here.
  EXPECT_LE(got[4], 500);
  // One step further is about 759, and even 20 % less is about 607, so the cap applies whatever
  // the jitter and the value is exact.
  EXPECT_EQ(got[5], 500);
  EXPECT_EQ(got[6], 500);
}

TEST_F(FleetTest, AnAnnouncedRestartEndsALongWait) {
  Timing t = test_timing();
  std::promise<void> done;
  auto ended = done.get_future();
  // The wait runs on the runtime's executor while the test thread blocks on the future. The
  // handler captures `done` by reference, so the promise must outlive the coroutine.
  asio::co_spawn(rt_.executor(),
                 sleep_or_announcement(std::chrono::seconds(300), ctx_->paths, "w1", t),
                 [&done](std::exception_ptr) { done.set_value(); });
  // Nothing announced: the wait goes on.
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto saved = core::state::with_runtime_locked(ctx_->paths, [](core::state::RuntimeState& s) {
    core::state::RestartIntent intent;
    // The deadline lies ahead of now, so the intent has not lapsed when the wait looks at it.
    intent.deadline_ts = core::state::now_ts() + 600;
    intent.by = "test";
    s.restarting["w1"] = intent;
  });
  ASSERT_TRUE(saved);
  // Far sooner than the 300 s the wait was chosen for.
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(FleetTest, AnAbortedSupervisorLeavesNoChildAndNoLinkEnd) {
  core::telemetry::ScopedCapture cap("merovane_coordinator=info", /*json=*/true);
  ctx_->timing = Timing{};  // the silent peer is never given up for silence during the test
  const fs::path home = peer_home("p", "silent");
  // The abort handle and the coroutine share one strand, since asio's cancellation signals must
  // not be emitted while the slot is in use on another thread.
  auto strand = asio::make_strand(rt_.executor());
  auto abort = std::make_shared<LinkAbort>(strand);
  auto rows = std::make_shared<RowWatch>(peer_row("w1", home));
  std::promise<void> done;
  auto ended = done.get_future();
  asio::co_spawn(strand, mirror_worker(ctx_, rows, abort, nullptr),
                 asio::bind_cancellation_slot(abort->slot(),
                                              [&done](std::exception_ptr) { done.set_value(); }));
  // Waits for the peer's pid to be recorded, so the abort hits a supervisor that really has a
  // child to clean up.
  ASSERT_TRUE(eventually([&] { return !peer_pids(home).empty(); }));
  abort->abort();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return process_gone(peer_pids(home)[0]); }));
  EXPECT_EQ(count_text(cap.lines(), "mirror link down"), 0u);
  EXPECT_FALSE(map_.get("w1"));
}

TEST_F(FleetTest, AnAbortDuringTheReconnectWaitEndsIt) {
  const fs::path home = peer_home("p", "close");
  auto strand = asio::make_strand(rt_.executor());
  auto abort = std::make_shared<LinkAbort>(strand);
  auto rows = std::make_shared<RowWatch>(peer_row("w1", home));
  // With both backoff values at 300 s, the first reconnect wait far outlasts the 30 s allowed
  // below, so running out by itself cannot pass for being aborted. They are set before the
  // coroutine is spawned.
  ctx_->timing.backoff_initial = std::chrono::seconds(300);
  ctx_->timing.backoff_max = std::chrono::seconds(300);
  std::promise<void> done;
  auto ended = done.get_future();
  asio::co_spawn(strand, mirror_worker(ctx_, rows, abort, nullptr),
                 asio::bind_cancellation_slot(abort->slot(),
                                              [&done](std::exception_ptr) { done.set_value(); }));
  // `down` shows that the first link has already ended, which puts the supervisor on its way into
  // the reconnect wait.
  ASSERT_TRUE(eventually([&] {
    auto w = map_.get("w1");
    return w && w->down;
  }));
  abort->abort();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // A single pid means the abort ended the wait without starting another peer.
  EXPECT_EQ(peer_pids(home).size(), 1u);
}

}  // namespace
}  // namespace merovane::coord::testing
