// How link sessions end against the scripted peer: the exact text and kind of every end, the
// job-list rule, and that no relay child outlives its session.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/build.h"
#include "core/state/incident.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

class LinkEndTest : public CoordTest {};

TEST_F(LinkEndTest, EndsBeforeAnyStream) {
  core::config::WorkerEntry pigeon;
  pigeon.id = "w1";
  pigeon.transport = "carrier-pigeon";
  EXPECT_EQ(session(pigeon), LinkEnd::spoken("unknown transport 'carrier-pigeon'"));

  core::config::WorkerEntry hostless;
  hostless.id = "w1";
  hostless.transport = "ssh";
  EXPECT_EQ(session(hostless), LinkEnd::spoken("no host in the registry row"));

  const std::string missing = (tmp_ / "no-such-merovaned").string();
  LinkEnd end = session(exec_row("w1", missing, std::nullopt));
  EXPECT_EQ(end.kind, LinkKind::ordinary);
  EXPECT_EQ(end.text, "spawn " + missing + ": No such file or directory");
}

TEST_F(LinkEndTest, ScriptedPeerEnds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* mode;
    LinkKind kind;
    std::string text;
    // Only the limit a case is about is short; the others leave a slow start (a loaded machine,
    // a sanitizer build) all the time it needs.
    milliseconds handshake = seconds(60);
    milliseconds silence = seconds(60);
  };
  const Case cases[] = {
      {"close", LinkKind::ordinary, "handshake: peer closed the connection"},
      {"mute", LinkKind::ordinary, "handshake timed out (10s)", seconds(3)},
      {"silent", LinkKind::ordinary, "heartbeat silence or channel closed", seconds(60),
       milliseconds(300)},
      {"refuse", LinkKind::spoken, "handshake: peer refused: not today"},
      {"skew", LinkKind::spoken,
       "proto skew: worker speaks protocol 3 > coordinator maximum 1. Update the COORDINATOR "
       "first (merovane self-update), then the workers."},
  };
  for (const auto& c : cases) {
    ctx_->timing.handshake_limit = c.handshake;
    ctx_->timing.silence_limit = c.silence;
    const fs::path home = peer_home(std::string("p-") + c.mode, c.mode);
    LinkEnd end = session(peer_row("w1", home));
    EXPECT_EQ(end.text, c.text) << c.mode;
    EXPECT_EQ(end.kind, c.kind) << c.mode;
    // The relay child never outlives its session, even one that ignores the end of its input.
    auto pids = peer_pids(home);
    ASSERT_EQ(pids.size(), 1u) << c.mode;
    EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); })) << c.mode;
  }
}

TEST_F(LinkEndTest, JobListRule) {
  // Each case runs one session that the test ends by the silence limit after enough heartbeats;
  // the peer counts the job_list requests it got.
  struct Case {
    const char* mode;
    std::chrono::milliseconds refresh;
    std::size_t min_asks, max_asks;
  };
  const Case cases[] = {
      // 0 reported, 0 held: only the job_list after the welcome.
      {"beat", std::chrono::milliseconds(1), 1, 1},
      // 2 reported, none held: one more at once; then 2 held and 2 reported, nothing until the
      // refresh time has passed. (A second heartbeat that overtakes the answer still sees none
      // held and asks once more.)
      {"jobs", std::chrono::hours(1), 2, 3},
      // The same with a short refresh: asked again and again.
      {"jobs", std::chrono::milliseconds(1), 4, 1000},
  };
  for (const auto& c : cases) {
    ctx_->timing.job_list_refresh = c.refresh;
    const fs::path home = peer_home(std::string("p-") + c.mode + std::to_string(c.refresh.count()), c.mode);
    std::promise<LinkEnd> done;
    auto ended = done.get_future();
    auto strand = asio::make_strand(rt_.executor());
    auto abort = std::make_shared<LinkAbort>(strand);
    asio::co_spawn(strand, watch_one(std::nullopt, ctx_, peer_row("w1", home), abort),
                   [&done](std::exception_ptr, LinkEnd end) { done.set_value(std::move(end)); });
    auto asked = [&home] {
      const std::string asks = merovane::testing::slurp(home / "peer.asks");
      return static_cast<std::size_t>(std::count(asks.begin(), asks.end(), '\n'));
    };
    // Ten heartbeats at least (about half a second), and the fewest asks the case expects: a
    // loaded machine may deliver both later, never fewer.
    const auto start = Clock::now();
    ASSERT_TRUE(eventually([&] {
      auto w = map_.get("w1");
      return w && w->last_heartbeat > start + std::chrono::milliseconds(500) &&
             asked() >= c.min_asks;
    })) << c.mode << " " << c.refresh.count() << ": asked " << asked();
    if (std::string(c.mode) == "jobs") {
      EXPECT_TRUE(eventually([&] { return map_.get("w1")->running.size() == 2u; }));
    }
    abort->abort();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::size_t n = asked();
    EXPECT_GE(n, c.min_asks) << c.mode << " " << c.refresh.count();
    EXPECT_LE(n, c.max_asks) << c.mode << " " << c.refresh.count();
    map_.remove("w1");
  }
}

TEST_F(LinkEndTest, ExecRowWithoutAHomeKeepsOurEnvironment) {
  const fs::path home = peer_home("p-env", "close");
  ::setenv("MEROVANE_HOME", home.c_str(), 1);
  LinkEnd end = session(exec_row("w1", COORD_PEER_PATH, std::nullopt));
  ::unsetenv("MEROVANE_HOME");
  EXPECT_EQ(end, LinkEnd::ordinary("handshake: peer closed the connection"));
  EXPECT_EQ(peer_pids(home).size(), 1u);
}

}  // namespace
}  // namespace merovane::coord::testing
