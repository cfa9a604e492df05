// The fabric session and its supervisor against a real sshd on 127.0.0.1 with a real
// `merovaned serve` behind it (or the scripted peer where a real daemon cannot play the case),
// and python3's http.server as the offered service: what comes up, what is refused, what is
// cancelled, and what the worker learns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coord/fabric_session.h"
#include "coord/fabric_supervisor.h"
#include "coord/serve.h"
#include "core/log/capture.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/daemon.h"
#include "tests/support/fabric_services.h"
#include "tests/support/ports.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::coord::testing {
namespace {

using core::config::WorkerEntry;
using core::fabric::ServiceDecl;
using merovane::testing::OddListener;
using merovane::testing::port_accepts;
using merovane::testing::ServiceProcess;
using merovane::testing::SshdFixture;
using merovane::testing::SshdOptions;
using nlohmann::json;

/// The body of an HTTP/1.0 GET of "/" on 127.0.0.1 at `port`; empty when nothing answers.
std::string page_at(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  const auto body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

/// `n` consecutive ports on 127.0.0.1 that can be bound now and that no other test is given.
std::uint16_t free_band(int n) { return merovane::testing::reserve_ports(n); }

/// python3's http.server whose page says `text`.
class Page {
 public:
  explicit Page(const std::string& text) : port_(merovane::testing::free_port()) {
    merovane::testing::write_text(dir_ / "www/index.html", text);
    proc_.start({"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                 "--directory", (dir_ / "www").string()},
                port_, dir_ / "http.log");
  }
  bool ready() { return proc_.ready(); }
  std::uint16_t port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  ServiceProcess proc_;
};

/// One session or worker task running on a strand of its own, with the handle that aborts it.
struct Running {
  std::shared_ptr<LinkAbort> abort;
  std::shared_ptr<std::promise<bool>> done = std::make_shared<std::promise<bool>>();
  std::future<bool> ended = done->get_future();

  bool finished() const {
    return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  /// The session's answer once it ended by itself (none when it did not within a minute).
  std::optional<bool> answer() {
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return ended.get();
  }
  /// Aborts it and waits until its task is over.
  void stop() {
    abort->abort();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
};

/// A worker behind a real sshd on 127.0.0.1: its daemon (or the scripted peer) in `worker_`,
/// reached through the row's own master.
class FabricOverSshTest : public CoordTest {
 protected:
  FabricOverSshTest() : cap_("merovane_coordinator=info", /*json=*/true) {
    settings_.ssh.master_timeout = std::chrono::seconds(90);
    settings_.connect_limit = std::chrono::seconds(60);
    // Above the daemon's one-second heartbeat, so a link only ends when the test ends it.
    settings_.watch_limit = std::chrono::seconds(10);
    settings_.idle_limit = std::chrono::seconds(10);
  }
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    fs::create_directories(worker_);
    sshd_.install_client(ctx_->paths.home, "w4");
    // The fleet key the air id is derived from.
    fs::copy_file(sshd_.dir() / "client_key.pub", ctx_->paths.home / "id_ed25519.pub");
  }
  void TearDown() override {
    if (auto d = core::wire::Dial::to_worker(row())) d->close_master(ctx_->paths);
  }
  SshdOptions options() {
    SshdOptions o;
    o.session_env = {"MEROVANE_HOME=" + worker_.string(), "MEROVANE_ALLOW_SIMULATE=1",
                     "MEROVANE_SIM_SIGNALS=", "NO_COLOR=1"};
    return o;
  }
  /// The real daemon on the worker's home, assigning from `lo`..`hi` (the daemon takes a band
  /// of at least two ports).
  void start_daemon(std::uint16_t lo, std::uint16_t hi, bool fabric_enabled = true) {
    if (!fabric_enabled) {
      merovane::testing::write_text(worker_ / "config.toml",
                                    "schema = 1\n\n[fabric]\nenabled = false\n");
    }
    daemon_.emplace(worker_, merovane::testing::EnvOverrides{
                                 {"MEROVANE_FABRIC_BAND", fmt::format("{}-{}", lo, hi)}});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  /// The scripted peer plays the worker: a program file that runs it on the worker's home.
  void play_peer(const std::string& mode, const std::string& script = {}) {
    merovane::testing::write_text(worker_ / "peer.mode", mode + "\n");
    if (!script.empty()) merovane::testing::write_text(worker_ / "peer.fabric", script);
    const fs::path program = tmp_ / "peer.sh";
    merovane::testing::write_text(program, std::string("#!/bin/sh\nexec ") + COORD_PEER_PATH +
                                               " \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    program_ = program.string();
  }
  WorkerEntry row(bool fabric = true) const {
    WorkerEntry r;
    r.id = "w4";
    r.transport = "ssh";
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(sshd_.port());
    r.remote_merovaned = program_;
    r.platform = core::config::Platform::Linux;
    r.fabric = fabric;
    return r;
  }
  static ServiceDecl decl(std::string name, std::string air) {
    ServiceDecl d;
    d.name = std::move(name);
    d.air = std::move(air);
    return d;
  }

  /// One fabric session, in the background.
  Running session(std::vector<ServiceDecl> services) {
    auto strand = asio::make_strand(rt_.executor());
    Running r{std::make_shared<LinkAbort>(strand)};
    asio::co_spawn(strand, fabric_session(ctx_->paths, row(), std::move(services), r.abort, settings_),
                   asio::bind_cancellation_slot(
                       r.abort->slot(), [done = r.done](std::exception_ptr e, bool up) {
                         done->set_value(!e && up);
                       }));
    return r;
  }
  /// The fabric worker loop with the real session, in the background; its answer is false.
  Running worker(std::vector<ServiceDecl> services, FabricTiming timing) {
    auto strand = asio::make_strand(rt_.executor());
    Running r{std::make_shared<LinkAbort>(strand)};
    asio::co_spawn(strand,
                   fabric_worker(ctx_->paths, row(), std::move(services),
                                 fabric_session_fn(settings_), timing, r.abort),
                   asio::bind_cancellation_slot(
                       r.abort->slot(), [done = r.done](std::exception_ptr) { done->set_value(false); }));
    return r;
  }
  /// The mirror link of the same row, in the background, until aborted.
  Running mirror() {
    auto strand = asio::make_strand(rt_.executor());
    Running r{std::make_shared<LinkAbort>(strand)};
    asio::co_spawn(strand, watch_one(std::nullopt, ctx_, row(), r.abort),
                   asio::bind_cancellation_slot(
                       r.abort->slot(), [done = r.done](std::exception_ptr, LinkEnd) {
                         done->set_value(false);
                       }));
    return r;
  }

  /// The captured events with this message, as JSON objects.
  std::vector<json> events(std::string_view message) const {
    std::vector<json> out;
    for (const auto& line : cap_.lines()) {
      auto j = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (j.is_object() && j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }
  std::string log_text() const {
    std::string all;
    for (const auto& l : cap_.lines()) all += l;
    return all;
  }
  std::string peer_log() const { return merovane::testing::slurp(worker_ / "peer.fabric.log"); }

  core::telemetry::ScopedCapture cap_;
  fs::path worker_ = tmp_ / "wh";
  SshdFixture sshd_{options()};
  std::optional<std::string> program_ = MEROVANED_PATH;
  std::optional<merovane::testing::Daemon> daemon_;
  FabricSessionSettings settings_;
};

TEST_F(FabricOverSshTest, ABusyPortLeavesItsServiceOutAndTheOthersCarryBytes) {
  const std::uint16_t lo = free_band(3);
  ASSERT_NE(lo, 0);
  Page page("through the fabric\n");
  ASSERT_TRUE(page.ready());
  // The second service's port is taken on the worker before its forward is asked for.
  OddListener busy(merovane::testing::stay_silent(), static_cast<std::uint16_t>(lo + 1));
  ASSERT_EQ(busy.port(), lo + 1);
  start_daemon(lo, static_cast<std::uint16_t>(lo + 2));
  Running link = mirror();

  Running s = session({decl("a", page.target()), decl("b", page.target()), decl("c", page.target())});
  ASSERT_TRUE(eventually([&] { return !events("fabric forwards established").empty(); },
                         std::chrono::seconds(60)))
      << log_text() << daemon_->log();

  const auto up = events("fabric forwards established");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].value("worker", ""), "w4");
  EXPECT_EQ(up[0].value("services", 0), 2);
  EXPECT_EQ(up[0].value("names", ""), "a,c");
  const auto failed = events("forward request failed - NOT reporting this service up");
  ASSERT_EQ(failed.size(), 1u) << log_text();
  EXPECT_EQ(failed[0].value("service", ""), "b");
  EXPECT_EQ(failed[0].value("port", 0), lo + 1);
  EXPECT_EQ(failed[0].value("error", "").rfind("mux_client: master failed the forward", 0), 0u)
      << failed[0].dump();

  // The daemon heard the offer from a fabric client.
  std::string audit;
  for (const auto& e : fs::recursive_directory_iterator(worker_)) {
    if (e.path().filename() == "audit.log") audit += merovane::testing::slurp(e.path());
  }
  EXPECT_NE(audit.find("fabric-offer"), std::string::npos) << audit;
  EXPECT_NE(audit.find("merovane-fabric@"), std::string::npos) << audit;

  // Bytes reach the server through both forwards on the worker's ports.
  EXPECT_EQ(page_at(lo), "through the fabric\n");
  EXPECT_EQ(page_at(static_cast<std::uint16_t>(lo + 2)), "through the fabric\n");
  // The daemon was told the first and the third: it probes those (up through the forward) and
  // leaves the second alone; the mirror link sees it in the heartbeats.
  auto state_of = [&](const std::string& name) {
    auto live = map_.get("w4");
    if (!live) return std::string("absent");
    for (const auto& e : live->fabric) {
      if (e.name == name) {
        return std::string(proto::fabric::kFabricLinkStateNames[static_cast<std::size_t>(e.state)]);
      }
    }
    return std::string("absent");
  };
  EXPECT_TRUE(eventually([&] { return state_of("a") == "up" && state_of("c") == "up"; },
                         std::chrono::seconds(30)))
      << state_of("a") << " " << state_of("c");
  EXPECT_NE(state_of("b"), "up");

  // The session's end cancels its forwards; the master, which the mirror link rides, stays.
  s.stop();
  for (std::uint16_t p : {lo, static_cast<std::uint16_t>(lo + 2)}) {
    EXPECT_TRUE(eventually([&] { return !port_accepts(p); })) << p;
  }
  EXPECT_FALSE(link.finished());
  EXPECT_TRUE(map_.is_up("w4"));
  link.stop();
}

TEST_F(FabricOverSshTest, WithoutTheFabricCapabilityTheLinkStaysIdle) {
  struct Case {
    const char* name;
    bool real_daemon;  // else the scripted peer offering "fabric" and "fabric:2"
  };
  const Case cases[] = {{"a daemon whose fabric is disabled", true},
                        {"capabilities near fabric:1 but not it", false}};
  Page page("idle\n");
  ASSERT_TRUE(page.ready());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.real_daemon) {
      const std::uint16_t lo = free_band(2);
      start_daemon(lo, static_cast<std::uint16_t>(lo + 1), /*fabric_enabled=*/false);
    } else {
      daemon_.reset();
      play_peer("fabric-near");
    }
    const std::size_t before = events("worker has no fabric cap - link idle").size();
    Running s = session({decl("web", page.target())});
    ASSERT_TRUE(eventually(
        [&] { return events("worker has no fabric cap - link idle").size() == before + 1; },
        std::chrono::seconds(60)))
        << log_text();
    EXPECT_FALSE(s.finished());
    s.stop();
    // No offer went out: a disabled daemon refuses every offer, the peer logs every one.
    EXPECT_TRUE(events("fabric offer refused").empty()) << log_text();
    EXPECT_TRUE(events("fabric forwards established").empty()) << log_text();
    EXPECT_EQ(peer_log(), "");
  }
}

TEST_F(FabricOverSshTest, AfterASessionTheWorkerPausesOrBacksOff) {
  // The two waits are told apart by making the other one an hour long: the second session only
  // comes when the expected wait was chosen.
  struct Case {
    const char* name;
    bool fleet_key;
    const char* event;
    std::chrono::milliseconds pause, backoff;
  };
  using std::chrono::hours;
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"no fleet key: the quiet pause", false, "no fleet pubkey - cannot derive air_id; fabric idle",
       milliseconds(300), hours(1)},
      {"a real daemon's refusal: the backoff", true, "fabric offer refused", hours(1),
       milliseconds(100)},
  };
  Page page("refused\n");
  ASSERT_TRUE(page.ready());
  // Two ports for three services: the daemon refuses the offer with its band exhausted.
  const std::uint16_t lo = free_band(2);
  ASSERT_NE(lo, 0);
  start_daemon(lo, static_cast<std::uint16_t>(lo + 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = ctx_->paths.home / "id_ed25519.pub";
    if (!c.fleet_key) {
      fs::rename(key, tmp_ / "kept.pub");
    } else if (!fs::exists(key)) {
      fs::rename(tmp_ / "kept.pub", key);
    }
    FabricTiming timing;
    timing.quiet_pause = c.pause;
    timing.backoff_initial = timing.backoff_max = c.backoff;
    timing.backoff_floor = std::min(c.backoff, milliseconds(50));
    const std::size_t before = events(c.event).size();
    Running w = worker(
        {decl("web", page.target()), decl("api", page.target()), decl("db", page.target())},
        timing);
    EXPECT_TRUE(eventually([&] { return events(c.event).size() >= before + 2; },
                           std::chrono::seconds(60)))
        << log_text();
    w.stop();
  }
  const auto refused = events("fabric offer refused");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].value("worker", ""), "w4");
  EXPECT_EQ(refused[0].value("reason", ""),
            fmt::format("band exhausted: 2 slots all assigned ({}..={})", lo, lo + 1));
}

TEST_F(FabricOverSshTest, ScriptedWorkerAnswers) {
  // Cases a real daemon does not produce on demand: a binding for a service that was never
  // offered, a service reported down, an error in place of the assignment, a refusal.
  Page page("scripted\n");
  ASSERT_TRUE(page.ready());
  const std::uint16_t port = free_band(2);
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string script;
    bool ends_by_itself;
    const char* peer_log;
    std::size_t up, refused, down;
    const char* names;
  };
  const std::string web = fmt::format("web {} unknown\n", port);
  const std::string ghost = fmt::format("ghost {} unknown\n", port + 1);
  const Case cases[] = {
      {"a binding for a service never offered: no forward, no warning", "assign\n" + ghost + web,
       false, "offer web\nup web\n", 1, 0, 0, "web"},
      {"services down: one warning per heartbeat and entry, forwarded or not",
       fmt::format("assign\nweb {} down connection refused\nghost {} down\n", port, port + 1), false,
       "offer web\nup web\n", 1, 0, 4, "web"},
      {"an error instead of the assignment: a quiet end", "error\n", true, "offer web\n", 0, 0, 0,
       ""},
      {"a refusal: its reason", "refuse no room today\n", true, "offer web\n", 0, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(worker_ / "peer.fabric.log");
    play_peer("fabric", c.script);
    const std::size_t up0 = events("fabric forwards established").size();
    const std::size_t refused0 = events("fabric offer refused").size();
    const std::size_t down0 = events("fabric service DOWN").size();
    const std::size_t failed0 =
        events("forward request failed - NOT reporting this service up").size();
    Running s = session({decl("web", page.target())});
    if (c.ends_by_itself) {
      EXPECT_EQ(s.answer(), std::optional<bool>(true));
    } else {
      // The session logs "established" once fabric_up is queued; the peer writes it down only
      // when it arrives, so its log is waited for too before the session ends.
      ASSERT_TRUE(eventually(
          [&] {
            return events("fabric forwards established").size() == up0 + 1 &&
                   events("fabric service DOWN").size() >= down0 + c.down &&
                   peer_log() == c.peer_log;
          },
          std::chrono::seconds(60)))
          << log_text() << peer_log();
      EXPECT_EQ(page_at(port), "scripted\n");
      s.stop();
    }
    EXPECT_EQ(peer_log(), c.peer_log);
    EXPECT_EQ(events("fabric forwards established").size(), up0 + c.up);
    EXPECT_EQ(events("fabric offer refused").size(), refused0 + c.refused);
    EXPECT_EQ(events("forward request failed - NOT reporting this service up").size(), failed0);
    if (c.up > 0) {
      EXPECT_EQ(events("fabric forwards established").back().value("names", ""), c.names);
    }
    if (c.refused > 0) {
      EXPECT_EQ(events("fabric offer refused").back().value("reason", ""), "no room today");
    }
    if (c.down > 0) {
      std::map<std::string, std::set<std::string>> reasons;
      for (const auto& e : events("fabric service DOWN")) {
        EXPECT_EQ(e.value("worker", ""), "w4");
        reasons[e.value("service", "")].insert(e.value("reason", ""));
      }
      EXPECT_EQ(reasons["web"], std::set<std::string>{"connection refused"});
      EXPECT_EQ(reasons["ghost"], std::set<std::string>{"-"});
    }
    // Whichever way it ended, nothing stays forwarded.
    EXPECT_TRUE(eventually([&] { return !port_accepts(port); })) << c.name;
  }
}

TEST_F(FabricOverSshTest, ServeForwardsTheRostersFabricRowsFromTheFilesItReads) {
  Page page("started by serve\n");
  ASSERT_TRUE(page.ready());
  const std::uint16_t lo = free_band(2);
  ASSERT_NE(lo, 0);
  start_daemon(lo, static_cast<std::uint16_t>(lo + 1));
  auto roster = [&](bool fabric) {
    merovane::testing::write_text(
        ctx_->paths.workers_toml(),
        fmt::format("schema = 1\n\n[[worker]]\nid = \"w4\"\ntransport = \"ssh\"\n"
                    "host = \"127.0.0.1\"\nport = {}\nremote_merovaned = \"{}\"\nfabric = {}\n",
                    sshd_.port(), MEROVANED_PATH, fabric ? "true" : "false"));
  };
  roster(true);
  merovane::testing::write_text(
      ctx_->paths.home / "fabric-offers.json",
      fmt::format(R"({{"schema":1,"repos":{{"app":[{{"name":"web","air":"{}","probe":{{"t":"tcp"}},"required":false}}]}}}})",
                  page.target()));

  struct HomeEnv {
    explicit HomeEnv(const fs::path& home) { ::setenv("MEROVANE_HOME", home.c_str(), 1); }
    ~HomeEnv() { ::unsetenv("MEROVANE_HOME"); }
  } home_env(ctx_->paths.home);
  ServeOptions o;
  o.timing = test_timing();
  o.ssh = ctx_->ssh;
  o.fabric = FabricTiming{}.scaled(20);
  o.fabric_session = settings_;
  auto failed = std::make_shared<std::promise<std::string>>();
  auto start_error = failed->get_future();
  asio::co_spawn(rt_.executor(), serve(std::move(o)),
                 [failed](std::exception_ptr, std::string e) { failed->set_value(std::move(e)); });
  EXPECT_TRUE(eventually([&] { return page_at(lo) == "started by serve\n"; },
                         std::chrono::seconds(60)))
      << log_text();

  // The row's fabric turned off in the roster: the next pass cancels its forward.
  roster(false);
  EXPECT_TRUE(eventually([&] { return !port_accepts(lo); }, std::chrono::seconds(60)))
      << log_text();
  EXPECT_EQ(events("fabric link pruned and its forwards cancelled").size(), 1u);
  EXPECT_EQ(start_error.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << start_error.get();
}

/// The supervisor's passes with the real session beside the row's mirror link.
class FabricRootOverSshTest : public FabricOverSshTest {
 protected:
  void make_root() {
    FabricSessionFn fn = fabric_session_fn(settings_);
    root_ = std::make_unique<FabricRoot>(rt_.executor(), ctx_->paths, fn);
  }
  void pass(const std::vector<ServiceDecl>& offered, bool fabric = true) {
    root_->apply(true, {}, offered, std::vector<WorkerEntry>{row(fabric)});
  }
  void TearDown() override {
    root_.reset();
    FabricOverSshTest::TearDown();
  }
  std::unique_ptr<FabricRoot> root_;
};

TEST_F(FabricRootOverSshTest, APrunedRowLosesItsPortAndKeepsItsMirrorLink) {
  Page page("pruned soon\n");
  ASSERT_TRUE(page.ready());
  const std::uint16_t lo = free_band(2);
  ASSERT_NE(lo, 0);
  start_daemon(lo, static_cast<std::uint16_t>(lo + 1));
  Running link = mirror();
  ASSERT_TRUE(eventually([&] { return map_.is_up("w4"); }, std::chrono::seconds(60)));
  make_root();
  const std::vector<ServiceDecl> offered = {decl("web", page.target())};
  pass(offered);
  ASSERT_TRUE(eventually([&] { return page_at(lo) == "pruned soon\n"; }, std::chrono::seconds(60)))
      << log_text();

  pass(offered, /*fabric=*/false);
  EXPECT_TRUE(root_->running().empty());
  EXPECT_EQ(events("fabric link pruned and its forwards cancelled").size(), 1u);
  EXPECT_TRUE(eventually([&] { return !port_accepts(lo); })) << log_text();

  // The mirror link of the row lives on over the same master: still up, and heartbeats keep
  // coming after the prune.
  const auto after = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        auto live = map_.get("w4");
        return live && live->last_heartbeat > after;
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(link.finished());
  EXPECT_TRUE(map_.is_up("w4"));
  link.stop();
}

TEST_F(FabricRootOverSshTest, AChangedTargetIsReachedOnTheSamePortAfterOnePass) {
  Page first("first target\n");
  Page second("second target\n");
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());
  // The daemon keeps a service's port across sessions; three in the band so a second port would
  // be there if it were not kept.
  const std::uint16_t lo = free_band(3);
  start_daemon(lo, static_cast<std::uint16_t>(lo + 2));
  make_root();
  pass({decl("web", first.target())});
  ASSERT_TRUE(eventually([&] { return page_at(lo) == "first target\n"; }, std::chrono::seconds(60)))
      << log_text();

  pass({decl("web", second.target())});
  EXPECT_TRUE(
      eventually([&] { return page_at(lo) == "second target\n"; }, std::chrono::seconds(60)))
      << log_text();
  EXPECT_EQ(events("forward request failed - NOT reporting this service up").size(), 0u)
      << log_text();
  EXPECT_EQ(events("fabric forwards established").size(), 2u);
}

}  // namespace
}  // namespace merovane::coord::testing
