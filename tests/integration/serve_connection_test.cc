// A client on the daemon's socket, and the same client through relay-stdio: handshake,
// heartbeats, ping, job list and admission.
#include <sys/utsname.h>

#include <algorithm>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/state/switch_state.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

std::string built_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  struct utsname u {};
  ::uname(&u);
  return u.machine;
#endif
}

class ServeConnection : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // These tests wait for heartbeats that show a change, not for the cadence of a second.
    daemon_ = std::make_unique<Daemon>(home_.path(), short_heartbeats());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  WireClient client() {
    return GetParam() ? WireClient::through_relay(home_.path())
                      : WireClient::over_socket(daemon_->socket());
  }
  core::paths::Paths paths() const {
    return {home_.path(), home_.path() / "state", home_.path() / "logs", home_.path() / "run"};
  }

  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_P(ServeConnection, WelcomeThenHeartbeatsPingAndJobList) {
  auto c = client();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(hello()));
  auto welcome = c.recv_as<ctl::Welcome>();
  ASSERT_TRUE(welcome) << daemon_->log();
  EXPECT_EQ(welcome->worker_id, "w-" + std::to_string(daemon_->pid()));
  EXPECT_EQ(welcome->os, "linux");
  EXPECT_EQ(welcome->arch, built_arch());
  EXPECT_EQ(welcome->mem_total, 0u);
  EXPECT_TRUE(welcome->simulated);
  EXPECT_EQ(welcome->proto, (ctl::ProtoRange{1, 1}));
  ASSERT_TRUE(welcome->build);
  // The census words first, then the protocol features.
  ASSERT_GE(welcome->caps.size(), 5u);
  EXPECT_EQ(welcome->caps[0].rfind("rustc:", 0), 0u) << welcome->caps[0];
  std::vector<std::string> tail(welcome->caps.end() - 4, welcome->caps.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"fabric:1", "notes:1", "contract:1", "roster:1"}));

  auto hb1 = c.recv_as<ctl::Heartbeat>();
  auto hb2 = c.recv_as<ctl::Heartbeat>();
  ASSERT_TRUE(hb1 && hb2);
  EXPECT_EQ(hb1->seq, 1u);
  EXPECT_EQ(hb2->seq, 2u);
  EXPECT_EQ(hb1->admission, ctl::Admission::open);
  auto hb3 = c.recv_as<ctl::Heartbeat>();
  auto hb4 = c.recv_as<ctl::Heartbeat>();
  ASSERT_TRUE(hb3 && hb4);
  EXPECT_EQ(hb3->seq, 3u);
  EXPECT_EQ(hb4->seq, 4u);
  // One per period after the first: the fourth is due two periods after the second was, and
  // the second may have gone out up to a period late (the clock's milliseconds round by one).
  EXPECT_GE(hb4->ts_ms + 1, hb2->ts_ms + static_cast<std::uint64_t>(kShortHeartbeat.count()));

  ctl::Ping ping;
  ping.nonce = 77;
  ping.ts_ms = 5;
  ASSERT_TRUE(c.send(ping));
  auto pong = c.recv_as<ctl::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->nonce, 77u);
  EXPECT_GT(pong->ts_ms, 5u);  // the worker's clock, not the ping's

  ASSERT_TRUE(c.send(ctl::JobList{}));
  auto listed = c.recv_as<ctl::JobListed>();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->jobs.empty());
  EXPECT_TRUE(listed->queued.empty());

  // A late hello and a job_stdin_eof get no answer; the next ping still does.
  ASSERT_TRUE(c.send(hello()));
  ctl::JobStdinEof eof;
  eof.job_id = "j";
  ASSERT_TRUE(c.send(eof));
  ping.nonce = 78;
  ASSERT_TRUE(c.send(ping));
  pong = c.recv_as<ctl::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->nonce, 78u);
  if (GetParam()) {
    EXPECT_EQ(c.close(), 0);
  }
}

TEST_P(ServeConnection, AdmissionDrainPausedAndOpen) {
  auto c = client();
  ASSERT_TRUE(c.send(hello("alice@mac")));
  ASSERT_TRUE(c.recv_as<ctl::Welcome>());
  auto set = [&](ctl::Admission mode) {
    ctl::SetAdmission req;
    req.mode = mode;
    req.reason = "update";
    return c.send(req);
  };
  ASSERT_TRUE(set(ctl::Admission::drain));
  auto changed = c.recv_as<ctl::AdmissionChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->mode, ctl::Admission::drain);
  EXPECT_EQ(changed->source, "alice@mac");
  // The next heartbeats say so.
  std::optional<ctl::Heartbeat> hb;
  while ((hb = c.recv_as<ctl::Heartbeat>()) && hb->admission != ctl::Admission::drain) {
  }
  ASSERT_TRUE(hb);
  EXPECT_FALSE(hb->claimable);
  EXPECT_EQ(hb->reasons.back(), "draining by request: finishing running jobs");

  // Another client cannot lift it.
  auto other = client();
  ASSERT_TRUE(other.send(hello("bob@pc")));
  ASSERT_TRUE(other.recv_as<ctl::Welcome>());
  ctl::SetAdmission open;
  open.mode = ctl::Admission::open;
  open.reason = "mine now";
  ASSERT_TRUE(other.send(open));
  auto refused = other.recv_as<ctl::Error>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, proto::error::MachineCode::admission_paused);
  EXPECT_EQ(refused->message,
            "this was set by alice@mac - it lifts from their machine, when their update ends, or "
            "at this box");

  ASSERT_TRUE(set(ctl::Admission::paused));
  ASSERT_TRUE(c.recv_as<ctl::AdmissionChanged>());
  auto s = core::state::load(paths()).state;
  EXPECT_EQ(s.mode, core::state::Mode::kOff);
  EXPECT_EQ(s.reason, "merovane-panic: update (from alice@mac as alice@mac)");
  while ((hb = c.recv_as<ctl::Heartbeat>()) && hb->admission != ctl::Admission::paused &&
         hb->admission != ctl::Admission::drain) {
  }

  ASSERT_TRUE(set(ctl::Admission::open));
  changed = c.recv_as<ctl::AdmissionChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->mode, ctl::Admission::open);
  s = core::state::load(paths()).state;
  EXPECT_EQ(s.mode, core::state::Mode::kOn);
  EXPECT_EQ(s.epoch, 2u);
  while ((hb = c.recv_as<ctl::Heartbeat>()) && hb->admission != ctl::Admission::open) {
  }
  ASSERT_TRUE(hb);

  // A pause set at the machine is absolute.
  core::state::SwitchState local;
  local.mode = core::state::Mode::kPause;
  local.reason = "owner at the desk";
  ASSERT_TRUE(core::state::save_switch_state(paths(), local));
  ASSERT_TRUE(set(ctl::Admission::open));
  refused = c.recv_as<ctl::Error>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "the pause was set AT this box - resume it there (`merovaned resume`): no client can "
            "lift it");
  std::string audit = slurp(home_.path() / "state" / "audit.log");
  for (const char* event : {"admission-drain", "admission-open-refused", "admission-off",
                            "admission-open"}) {
    EXPECT_NE(audit.find(std::string("\"event\":\"") + event + "\""), std::string::npos) << event;
  }
  EXPECT_NE(audit.find("\"peer\":\"0:"), std::string::npos) << audit;
}

TEST_P(ServeConnection, EveryEndOfAServedConnectionIsLoggedWithWhy) {
  struct Case {
    std::string client;
    std::function<void(WireClient&)> end;
    std::string line;  ///< the end's log line, from its level on
  };
  const std::vector<Case> cases = {
      // (Through the relay the same end may read as a reset: the relay leaves unread bytes.)
      {"leaves@pc", [](WireClient& c) { c.close(); },
       "merovaned::serve relay connection ended client=leaves@pc why="},
      {"garbles@pc",
       [](WireClient& c) {
         // One lane-0 frame whose payload is no control message.
         const std::vector<std::uint8_t> frame = {0, 0, 0, 2, 0, 0xc1};
         ASSERT_TRUE(c.send_raw(frame));
       },
       "WARN merovaned::serve relay connection ended client=garbles@pc why=control decode "
       "failed: "},
      {"gates@pc",
       [](WireClient& c) {
         ctl::Gate late;
         ASSERT_TRUE(c.send(late));
       },
       "WARN merovaned::serve relay connection ended client=gates@pc why=the request closed the "
       "connection"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.client);
    auto c = client();
    ASSERT_TRUE(c.send(hello(k.client)));
    ASSERT_TRUE(c.recv_as<ctl::Welcome>());
    ASSERT_TRUE(c.recv_as<ctl::Heartbeat>());
    k.end(c);
    EXPECT_TRUE(eventually([&] { return daemon_->log().find(k.line) != std::string::npos; }))
        << daemon_->log();
  }
}

INSTANTIATE_TEST_SUITE_P(SocketAndRelay, ServeConnection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relay" : "Socket"; });

class ServeHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeHandshake, ProtocolMismatchGetsAnErrorThenTheEnd) {
  auto c = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(c.send(hello("x", std::nullopt, {2, 3})));
  auto err = c.recv_as<ctl::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, proto::error::MachineCode::proto_mismatch);
  EXPECT_EQ(err->message, "protocol 2..3 does not intersect worker 1..1");
  EXPECT_FALSE(c.recv());
  EXPECT_TRUE(c.eof());
  // A wider range that holds 1 is welcome, with the worker's own range.
  auto d = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(d.send(hello("x", std::nullopt, {0, 5})));
  auto w = d.recv_as<ctl::Welcome>();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->proto, (ctl::ProtoRange{1, 1}));
}

TEST_F(ServeHandshake, OneGatePrefaceBeforeHelloOnly) {
  ctl::Gate gate;
  gate.member = "alice";
  {
    auto c = WireClient::over_socket(daemon_->socket());
    ASSERT_TRUE(c.send(gate));
    ASSERT_TRUE(c.send(hello()));
    ASSERT_TRUE(c.recv_as<ctl::Welcome>());
    // A gate after the handshake closes the connection, and the daemon names what it claimed.
    ctl::Gate late;
    late.member = "mallory";
    ASSERT_TRUE(c.send(late));
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (c.recv_before(by)) {
    }
    EXPECT_TRUE(c.eof());
  }
  {
    auto c = WireClient::over_socket(daemon_->socket());
    ASSERT_TRUE(c.send(gate));
    ASSERT_TRUE(c.send(gate));
    ASSERT_TRUE(c.send(hello()));
    EXPECT_FALSE(c.recv());
    EXPECT_TRUE(c.eof());
  }
  // The daemon logs why after it closed the connection: give the line a moment to arrive.
  auto logged = [&] {
    return daemon_->log().find("unexpected first message from peer") != std::string::npos;
  };
  eventually(logged, std::chrono::seconds(10), std::chrono::milliseconds(20));
  EXPECT_NE(daemon_->log().find("unexpected first message from peer"), std::string::npos);
  const std::string log = daemon_->log();
  const auto warned = log.find("a gate preface after the handshake - connection refused");
  ASSERT_NE(warned, std::string::npos) << log;
  // Field names and values may come coloured: compare the line without its escapes.
  std::string line;
  for (std::size_t i = warned; i < log.size() && log[i] != '\n'; ++i) {
    if (log[i] == '\x1b') {
      while (i < log.size() && log[i] != 'm') ++i;
      continue;
    }
    line += log[i];
  }
  EXPECT_NE(line.find("client=tester@elsewhere"), std::string::npos) << line;
  EXPECT_NE(line.find("claimed=\"mallory\""), std::string::npos) << line;
}

TEST(ServePresenceKnobs, TheConfigurationsPresencePolicyReachesTheSampler) {
  // A person at the machine: the default policy waits for quiet time, "share" claims at once.
  for (const char* policy : {"auto", "share"}) {
    TempDir home;
    write_text(home / "config.toml",
               std::string("schema = 1\n[presence]\npolicy = \"") + policy + "\"\n");
    Daemon d(home.path(), {{"MEROVANE_SIM_SIGNALS", "idle=0"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    auto c = WireClient::over_socket(d.socket());
    ASSERT_TRUE(c.send(hello()));
    ASSERT_TRUE(c.recv_as<ctl::Welcome>());
    std::optional<ctl::Heartbeat> hb;
    // The first sample comes within a few heartbeats; "signals warming up" until then.
    for (int i = 0; i < 10; ++i) {
      hb = c.recv_as<ctl::Heartbeat>();
      ASSERT_TRUE(hb) << d.log();
      if (std::find(hb->reasons.begin(), hb->reasons.end(), "signals warming up") ==
          hb->reasons.end()) {
        break;
      }
    }
    EXPECT_EQ(hb->claimable, std::string(policy) == "share") << policy;
    EXPECT_TRUE(hb->human_present) << policy;
  }
}

TEST_F(ServeHandshake, StopAllIsWorkerLocal) {
  auto c = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(c.send(hello("tester@not-this-box")));
  ASSERT_TRUE(c.recv_as<ctl::Welcome>());
  ctl::JobStopAll stop;
  stop.reason = "owner stop";
  ASSERT_TRUE(c.send(stop));
  auto err = c.recv_as<ctl::Error>();
  ASSERT_TRUE(err);
  struct utsname u {};
  ::uname(&u);
  EXPECT_EQ(err->message, std::string("stop-all is worker-local (this box is ") + u.nodename +
                              ") - use `merovaned pause --now` AT the worker");
  // From this box: no reply at all; the next ping is the next answer.
  auto local = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(local.send(hello(std::string("merovaned@") + u.nodename)));
  ASSERT_TRUE(local.recv_as<ctl::Welcome>());
  ASSERT_TRUE(local.send(stop));
  ctl::Ping ping;
  ping.nonce = 9;
  ASSERT_TRUE(local.send(ping));
  EXPECT_TRUE(local.recv_as<ctl::Pong>());
}

}  // namespace
}  // namespace merovane::testing
