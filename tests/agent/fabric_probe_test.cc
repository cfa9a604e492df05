// Fabric probes against real services (PostgreSQL with ssl off and on, redis-server plain and
// with requirepass, python3's http.server) and in-test listeners for the odd cases; the failure
// texts exactly; the hysteresis of a pass, which slots a pass probes, and that concurrent passes
// probe a slot once.
#include "agent/fabric/probe.h"

#include <sys/prctl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/fabric_services.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::fabric {
namespace {

using namespace std::chrono_literals;
namespace mt = merovane::testing;

/// Runs one bounded probe to its end on a runtime of its own.
ProbeOutcome probe_once(std::uint16_t port, const FabricProbe& kind, const ProbeLimits& limits) {
  asio::io_context io;
  std::optional<ProbeOutcome> out;
  asio::co_spawn(io, probe_bounded(port, kind, limits),
                 [&](std::exception_ptr e, ProbeOutcome o) {
                   if (e) o = ProbeOutcome{false, "exception", 0};
                   out = std::move(o);
                 });
  io.run();
  return out.value_or(ProbeOutcome{false, "never ran", 0});
}

/// The real services of the table, started once for the whole suite.
struct RealServices {
  mt::Subreaper reaper;  // the PostgreSQL servers outlive pg_ctl
  std::uint16_t pg_plain_port = mt::free_port();
  std::uint16_t pg_ssl_port = mt::free_port();
  std::uint16_t redis_port = mt::free_port();
  std::uint16_t redis_auth_port = mt::free_port();
  std::uint16_t http_port = mt::free_port();
  mt::Postgres pg_plain{pg_plain_port, false};
  mt::Postgres pg_ssl{pg_ssl_port, true};
  mt::Redis redis{redis_port};
  mt::Redis redis_auth{redis_auth_port, std::string("sekrit")};
  mt::HttpServer http{http_port};
};

class FabricProbes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services_ = new RealServices(); }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  static RealServices* services_;
};
RealServices* FabricProbes::services_ = nullptr;

TEST_F(FabricProbes, RealServicesAnswerInTheirOwnProtocol) {
  RealServices& s = *services_;
  ASSERT_TRUE(s.pg_plain.running()) << s.pg_plain.why_not();
  ASSERT_TRUE(s.pg_ssl.running()) << s.pg_ssl.why_not();
  ASSERT_TRUE(s.redis.ready()) << s.redis.log();
  ASSERT_TRUE(s.redis_auth.ready()) << s.redis_auth.log();
  ASSERT_TRUE(s.http.ready()) << s.http.log();
  // Generous limits: a loaded machine must not turn a live service into a timeout.
  ProbeLimits limits;
  limits.timeout = 20s;
  struct Row {
    std::string what;
    std::uint16_t port;
    FabricProbe probe;
  };
  const std::vector<Row> rows = {
      {"postgres answering N (ssl off)", s.pg_plain_port, FabricProbe::postgres()},
      {"postgres answering S (ssl on)", s.pg_ssl_port, FabricProbe::postgres()},
      {"redis PONG", s.redis_port, FabricProbe::redis()},
      {"redis NOAUTH error reply", s.redis_auth_port, FabricProbe::redis()},
      {"http 200", s.http_port, FabricProbe::http("/")},
      {"http 404 in HTTP/1.x", s.http_port, FabricProbe::http("/no/such/page")},
      {"tcp on a live postgres", s.pg_plain_port, FabricProbe::tcp()},
  };
  for (const Row& row : rows) {
    ProbeOutcome o = probe_once(row.port, row.probe, limits);
    EXPECT_TRUE(o.ok) << row.what << ": " << o.reason;
    EXPECT_GT(o.rtt_us, 0u) << row.what;
  }
}

TEST_F(FabricProbes, OddPeersGiveTheirExactReasons) {
  std::string http_request;
  std::mutex http_mu;
  struct Row {
    std::string what;
    mt::ConnectionBehaviour peer;
    FabricProbe probe;
    std::optional<std::string> reason;  ///< none: the probe succeeds
  };
  std::vector<Row> rows = {
      {"tcp: accepted then closed", mt::close_at_once(), FabricProbe::tcp(),
       "accepted then closed (dead behind the forward?)"},
      {"tcp: silence is alive", mt::stay_silent(), FabricProbe::tcp(), std::nullopt},
      {"postgres: an error message instead of S or N", mt::reply_then_close("E\0\0\0\x10"),
       FabricProbe::postgres(), "pg: unexpected byte 0x45"},
      // A forward whose far end is dead takes the request, then closes.
      {"postgres: closed at once", mt::reply_then_close(""), FabricProbe::postgres(),
       "pg read: early eof"},
      {"redis: closed at once", mt::reply_then_close(""), FabricProbe::redis(), "redis: "},
      {"redis: not a reply", mt::reply_then_close("  hello\r\n"), FabricProbe::redis(),
       "redis: hello"},
      {"http: HTTP/2", mt::reply_then_close("HTTP/2 200\r\n\r\n"), FabricProbe::http("/"),
       "http: no status line"},
      {"http: garbage", mt::reply_then_close("garbage that is long enough\r\n"),
       FabricProbe::http("/"), "http: no status line"},
      {"http: closed at once", mt::reply_then_close(""), FabricProbe::http("/"),
       "http: no status line"},
      {"http: a status line split across reads",
       mt::reply_then_close({"HTT", "P/1.", "1 503 Busy\r\n\r\n"}), FabricProbe::http("/"),
       std::nullopt},
      {"http: the request line", mt::reply_then_close({"HTTP/1.0 200 OK\r\n\r\n"}, &http_request,
                                                      &http_mu),
       FabricProbe::http("/health"), std::nullopt},
  };
  ProbeLimits limits;
  limits.timeout = 20s;
  for (Row& row : rows) {
    mt::OddListener peer(row.peer);
    ProbeOutcome o = probe_once(peer.port(), row.probe, limits);
    if (row.reason) {
      EXPECT_FALSE(o.ok) << row.what;
      EXPECT_EQ(o.reason, *row.reason) << row.what;
    } else {
      EXPECT_TRUE(o.ok) << row.what << ": " << o.reason;
    }
  }
  std::lock_guard lock(http_mu);
  EXPECT_EQ(http_request, "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(FabricProbe, NothingListeningTimeoutAndAGreetingThatNeedsNoWait) {
  const std::uint16_t closed = mt::free_port();
  ProbeOutcome refused = probe_once(closed, FabricProbe::tcp(), ProbeLimits{});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, "connect: Connection refused");

  // probe_timeout_ms 50 is raised to 100 ms.
  mt::OddListener hang(mt::stay_silent());
  ProbeOutcome hung = probe_once(hang.port(), FabricProbe::postgres(), ProbeLimits::from_config(50, 1));
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.reason, "probe timeout after 100ms");

  // With an hour of allowed silence the probe can only end through the greeting.
  mt::OddListener greeter(mt::greet("hello\n"));
  ProbeLimits patient;
  patient.timeout = std::chrono::hours(1);
  patient.tcp_silence = std::chrono::hours(1);
  ProbeOutcome greeted = probe_once(greeter.port(), FabricProbe::tcp(), patient);
  EXPECT_TRUE(greeted.ok) << greeted.reason;
}

TEST(FabricProbe, LimitsAndTheirShortForms) {
  EXPECT_EQ(ProbeLimits::from_config(50, 1).timeout, 100ms);
  EXPECT_EQ(ProbeLimits::from_config(50, 1).idle_period, 5s);
  EXPECT_EQ(ProbeLimits::from_config(2000, 60).timeout, 2000ms);
  EXPECT_EQ(ProbeLimits::from_config(UINT64_MAX, UINT64_MAX).timeout.count() > 0, true);
  const std::pair<std::chrono::milliseconds, std::string> rows[] = {
      {2000ms, "2s"}, {2500ms, "2.5s"}, {500ms, "500ms"}, {100ms, "100ms"},
      {1250ms, "1.25s"}, {60000ms, "60s"}, {1001ms, "1.001s"}};
  for (const auto& [limit, text] : rows) EXPECT_EQ(short_duration(limit), text) << limit.count();
}

// ---- passes over a state

class FabricPasses : public ::testing::Test {
 protected:
  std::shared_ptr<FabricState> make_state(ProbeLimits limits) {
    return std::make_shared<FabricState>(dir_ / "fabric.json", std::pair<std::uint16_t, std::uint16_t>{47100, 47131},
                                         limits);
  }
  /// Runs one pass to its end on a runtime of its own.
  static void pass(const std::shared_ptr<FabricState>& state, bool force, ProbeFilter filter = {}) {
    asio::io_context io;
    ProbePass p;
    p.force = force;
    p.filter = std::move(filter);
    asio::co_spawn(io, probe_with_timeout(state, p), [](std::exception_ptr) {});
    io.run();
  }
  static FabricEntry entry_of(const std::shared_ptr<FabricState>& state, const std::string& air,
                              const std::string& name) {
    for (auto& e : state->entries()) {
      if (e.air == air && e.name == name) return e;
    }
    // A default entry reads as an unknown state with no reason: never let it stand for one.
    ADD_FAILURE() << "no fabric entry " << name << " of " << air;
    return {};
  }
  /// A slot for `name` of `air` whose port is `port`: the assignment is written to the file
  /// before the offer, which then keeps it.
  void slot_on(const std::shared_ptr<FabricState>& state, const std::string& air,
               const std::string& name, std::uint16_t port, FabricProbe probe) {
    FabricFile file = read_assignments(state->path());
    file.schema = 1;
    file.assignments.push_back(Assignment{air, name, port, 1});
    ASSERT_TRUE(write_assignments(state->path(), file));
    FabricService s{name, probe, false};
    ASSERT_TRUE(state->assign(air, {s}));
  }

  mt::TempDir dir_;
};

TEST_F(FabricPasses, UpSurvivesTwoFailuresNotThreeAndASuccessResets) {
  ProbeLimits limits;
  limits.timeout = 20s;
  auto state = make_state(limits);
  const std::uint16_t port = mt::free_port();
  slot_on(state, "aa11", "svc", port, FabricProbe::tcp());
  state->mark_forwarded("aa11", {"svc"});
  auto state_after = [&](bool live) {
    std::optional<mt::OddListener> listener;
    if (live) listener.emplace(mt::greet("+OK\r\n"), port);
    pass(state, true);
    return entry_of(state, "aa11", "svc");
  };
  using S = FabricLinkState;
  // live, then two failures (up, with the failure as its reason), a success (the count starts
  // again), two more failures (still up), and the third in a row.
  const std::vector<std::pair<bool, S>> steps = {{true, S::up},   {false, S::up}, {false, S::up},
                                                 {true, S::up},   {false, S::up}, {false, S::up},
                                                 {false, S::down}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    FabricEntry e = state_after(steps[i].first);
    EXPECT_EQ(e.state, steps[i].second) << "step " << i;
    if (steps[i].first) {
      EXPECT_FALSE(e.reason) << "step " << i;
      EXPECT_GT(e.last_ok_ms, 0u);
    } else {
      EXPECT_EQ(e.reason.value_or("").rfind("connect: ", 0), 0u) << "step " << i;
    }
  }
}

TEST_F(FabricPasses, NotUpGoesDownAtOnceAndOnlyForwardedSlotsAreProbed) {
  ProbeLimits limits;
  limits.timeout = 20s;
  auto state = make_state(limits);
  const std::uint16_t dead = mt::free_port();
  slot_on(state, "aa11", "dead", dead, FabricProbe::tcp());
  slot_on(state, "aa11", "unforwarded", dead, FabricProbe::tcp());
  state->mark_forwarded("aa11", {"dead"});
  pass(state, false);
  EXPECT_EQ(entry_of(state, "aa11", "dead").state, FabricLinkState::down);
  EXPECT_EQ(entry_of(state, "aa11", "unforwarded").state, FabricLinkState::unknown);
  EXPECT_FALSE(entry_of(state, "aa11", "unforwarded").reason);
}

TEST_F(FabricPasses, AnUpSlotIsProbedOnlyWhenForcedOrIdleLongEnough) {
  ProbeLimits limits;
  limits.timeout = 20s;
  limits.idle_period = std::chrono::hours(1);
  auto state = make_state(limits);
  mt::OddListener live(mt::greet("hi"));
  slot_on(state, "aa11", "svc", live.port(), FabricProbe::tcp());
  state->mark_forwarded("aa11", {"svc"});
  pass(state, false);  // unknown: due
  ASSERT_EQ(live.accepted(), 1u);
  pass(state, false);  // up and fresh: not due
  EXPECT_EQ(live.accepted(), 1u);
  pass(state, true);  // forced
  EXPECT_EQ(live.accepted(), 2u);
  // A filter leaves other clients' slots alone.
  ProbeFilter other;
  other.air_id = "bb22";
  pass(state, true, other);
  EXPECT_EQ(live.accepted(), 2u);

  ProbeLimits short_idle = limits;
  short_idle.idle_period = 0s;  // below the floor only through the struct: due every time
  auto idle_state = make_state(short_idle);
  mt::OddListener idle_live(mt::greet("hi"));
  slot_on(idle_state, "cc33", "svc", idle_live.port(), FabricProbe::tcp());
  idle_state->mark_forwarded("cc33", {"svc"});
  pass(idle_state, false);
  pass(idle_state, false);
  EXPECT_EQ(idle_live.accepted(), 2u);
}

TEST_F(FabricPasses, HungServicesAreProbedAtOnceAndASlotInFlightIsNotProbedAgain) {
  ProbeLimits limits;
  limits.timeout = 1s;
  auto state = make_state(limits);
  std::vector<std::unique_ptr<mt::OddListener>> hung;
  for (int i = 0; i < 8; ++i) {
    hung.push_back(std::make_unique<mt::OddListener>(mt::stay_silent()));
    const std::string name = "svc" + std::to_string(i);
    slot_on(state, "aa11", name, hung.back()->port(), FabricProbe::postgres());
    state->mark_forwarded("aa11", {name});
  }
  // Three passes at once on one runtime: each slot is connected to once, and every pass ends
  // with all eight outcomes recorded.
  asio::io_context io;
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    ProbePass p;
    p.force = true;
    asio::co_spawn(io, probe_with_timeout(state, p), [&](std::exception_ptr) { ++done; });
  }
  io.run();
  EXPECT_EQ(done, 3);
  for (const auto& l : hung) EXPECT_EQ(l->accepted(), 1u);
  for (const auto& e : state->entries()) {
    EXPECT_EQ(e.state, FabricLinkState::down) << e.name;
    EXPECT_EQ(e.reason, std::optional<std::string>("probe timeout after 1s")) << e.name;
  }
}

}  // namespace
}  // namespace merovane::agent::fabric
