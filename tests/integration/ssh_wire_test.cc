// SshWire against a real sshd on 127.0.0.1: the master comes up, relay sessions run through the
// native mux client, pins are checked, ride-only rides, and close_master ends the master.
#include "core/wire/ssh_wire.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/wire/handshake.h"
#include "core/wire/mux.h"
#include "core/wire/mux_client.h"
#include "core/wire/trust_store.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::core::wire {
namespace {

using merovane::testing::home_layout;
using merovane::testing::slurp;
using merovane::testing::SshdFixture;
using merovane::testing::TempDir;
using merovane::testing::write_text;

using DialResult = tl::expected<std::unique_ptr<SshWire>, TransportFault>;

class SshWireReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { static merovane::testing::Subreaper adopt; }

  void SetUp() override {
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    paths_ = home_layout(tmp_.path() / "h", tmp_.path() / "r");
    dial_ = Dial{"127.0.0.1", "w1", std::nullopt, static_cast<std::uint16_t>(sshd_.port())};
    // The remote "daemon program": echoes its standard input, whatever its argument.
    program_ = (tmp_.path() / "echo-relay").string();
    write_text(program_, "#!/bin/sh\nexec cat\n");
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    dial_.close_master(paths_);
  }

  // Runs `task` on the test's context until it finishes (the relay's error pump may go on).
  template <class T>
  T await(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T value) {
      if (!e) out.emplace(std::move(value));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out && std::chrono::steady_clock::now() < deadline) {
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(50));
    }
    if (!out) ADD_FAILURE() << "task did not finish";
    return std::move(*out);
  }

  DialResult dial(const std::string& program) {
    return await(SshWire::connect_dial(program, dial_, paths_, setup()));
  }

  // The coordinator's 15 s for a master run is ample for a lone loopback dial, but not on a
  // machine that builds and tests everything at once.
  static SshSetup setup() {
    SshSetup s;
    s.master_timeout = std::chrono::seconds(90);
    return s;
  }

  // Writes `text` and reads until as many bytes came back.
  std::string echo(SshWire& wire, const std::string& text) {
    auto io = [](SshWire* w, std::string t) -> asio::awaitable<std::string> {
      std::size_t sent = 0;
      while (sent < t.size()) {
        auto r = co_await w->write_some(std::span(reinterpret_cast<const std::uint8_t*>(t.data()) + sent,
                                                  t.size() - sent));
        if (r.ec) co_return "write failed: " + r.ec.message();
        sent += r.n;
      }
      std::string got;
      std::array<std::uint8_t, 4096> buf;
      while (got.size() < t.size()) {
        auto r = co_await w->read_some(buf);
        if (r.ec || r.n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      }
      co_return got;
    };
    return await(io(&wire, text));
  }

  // Runs the context (and so the error pump) until the relay's words explain something.
  void wait_for_words(const RelayWords& words) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!words.fault() && std::chrono::steady_clock::now() < deadline) {
      ctx_.restart();
      ctx_.run_for(std::chrono::milliseconds(50));
    }
  }

  std::optional<std::uint32_t> master_pid() {
    auto pid = mux::alive_check(dial_.control_socket(paths_));
    if (!pid) return std::nullopt;
    return *pid;
  }

  TempDir tmp_;
  // The worker's home, where relay-stdio looks for the daemon's socket.
  std::filesystem::path worker_home_ = tmp_.path() / "wh";
  SshdFixture sshd_{{{"MEROVANE_HOME=" + worker_home_.string()}, {}}};
  paths::Paths paths_;
  Dial dial_;
  std::string program_;
  asio::io_context ctx_;
};

TEST_F(SshWireReal, MasterComesUpRelayEchoesAndCloseMasterEndsIt) {
  // Pinned under the host name only: the dial copies the pin to the id before ssh checks it.
  sshd_.install_client(paths_.home, "127.0.0.1");
  auto wire = dial(program_);
  ASSERT_TRUE(wire.has_value()) << wire.error().text() << "\n" << sshd_.log();
  EXPECT_TRUE(TrustStore::load(paths_).pinned("w1"));
  EXPECT_EQ(echo(**wire, "frames would go here\n"), "frames would go here\n");

  auto pid = master_pid();
  ASSERT_TRUE(pid.has_value());
  // A second link rides the same master.
  auto second = dial(program_);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(echo(**second, "again"), "again");
  EXPECT_EQ(master_pid(), pid);

  wire->reset();
  second->reset();
  dial_.close_master(paths_);
  EXPECT_TRUE(merovane::testing::wait_gone(static_cast<pid_t>(*pid), std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(dial_.control_socket(paths_)));
}

// A dial while the master is up opens its session on it at once: no `ssh` runs, so one that
// would fail (first on PATH here) is never asked.
TEST_F(SshWireReal, DialOverALiveMasterRunsNoSsh) {
  sshd_.install_client(paths_.home, "w1");
  auto first = dial(program_);
  ASSERT_TRUE(first.has_value()) << first.error().text();

  const auto bin = tmp_.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto ran = tmp_.path() / "ssh-ran";
  write_text(bin / "ssh", "#!/bin/sh\ntouch " + ran.string() + "\nexit 255\n");
  std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
  const std::string old_path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto riding = dial(program_);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(riding.has_value()) << riding.error().text();
  EXPECT_EQ(echo(**riding, "no ssh"), "no ssh");
  EXPECT_FALSE(std::filesystem::exists(ran));
  first->reset();
  riding->reset();
}

TEST_F(SshWireReal, RideOnlyRidesAMasterAndNeverDialsWithoutOne) {
  sshd_.install_client(paths_.home, "w1");
  auto first = dial(program_);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  ::setenv("MEROVANE_SSH_RIDE_ONLY", "1", 1);
  auto riding = dial(program_);
  ASSERT_TRUE(riding.has_value()) << riding.error().text();
  EXPECT_EQ(echo(**riding, "ride"), "ride");

  first->reset();
  riding->reset();
  dial_.close_master(paths_);
  auto stranded = dial(program_);
  ASSERT_FALSE(stranded.has_value());
  EXPECT_EQ(stranded.error().cls, TransportFault::kRelayExec);
}

TEST_F(SshWireReal, WrongPinnedKeyIsRefused) {
  sshd_.install_client(paths_.home);
  write_text(paths_.home / "known_hosts", "w1 " + sshd_.other_key() + "\n");
  auto wire = dial(program_);
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kHostKey) << wire.error().text();
  EXPECT_EQ(wire.error().exit_code, 255);
  // ssh's last line says only that the check failed; the banner above it that the key changed.
  EXPECT_EQ(wire.error().line.rfind("the worker's host key changed: it offered SHA256:", 0), 0u)
      << wire.error().text();
  EXPECT_FALSE(master_pid().has_value());
}

TEST_F(SshWireReal, UnpinnedHostIsRefused) {
  sshd_.install_client(paths_.home);
  auto wire = dial(program_);
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kHostKey) << wire.error().text();
  EXPECT_EQ(wire.error().line.find("changed"), std::string::npos) << wire.error().text();
}

// Pins as ssh-keyscan writes them, with hashed host names (-H) or plain, for a worker with three
// host keys: the dial finds them under the "[host]:port" name and files every key under the id.
TEST_F(SshWireReal, PinsWrittenBySshKeyscanConnect) {
  TempDir keys;
  merovane::testing::SshdOptions three_keys;
  for (const std::string type : {"rsa", "ecdsa"}) {
    const auto key = keys.path() / type;
    ASSERT_EQ(merovane::testing::run_shell("ssh-keygen -q -t " + type + " -N '' -C extra -f " +
                                           key.string()),
              0);
    three_keys.extra_config.push_back("HostKey " + key.string());
  }
  SshdFixture sshd(three_keys);
  ASSERT_TRUE(sshd.ok()) << sshd.error();
  const std::string port = std::to_string(sshd.port());
  dial_ = Dial{"127.0.0.1", "w1", std::nullopt, static_cast<std::uint16_t>(sshd.port())};
  for (const bool hashed : {false, true}) {
    SCOPED_TRACE(hashed ? "ssh-keyscan -H" : "ssh-keyscan");
    sshd.install_client(paths_.home);
    std::vector<std::string> scan = {"ssh-keyscan", "-p", port, "127.0.0.1"};
    if (hashed) scan.insert(scan.begin() + 1, "-H");
    auto scanned = merovane::testing::run(scan);
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    ASSERT_EQ(std::count(scanned.out.begin(), scanned.out.end(), '\n'), 3) << scanned.out;
    ASSERT_EQ(scanned.out.find("[127.0.0.1]"), hashed ? std::string::npos : 0u) << scanned.out;
    write_text(paths_.home / "known_hosts", scanned.out);

    auto wire = dial(program_);
    ASSERT_TRUE(wire.has_value()) << wire.error().text() << "\n" << scanned.out;
    EXPECT_EQ(echo(**wire, "scanned"), "scanned");
    const auto store = TrustStore::load(paths_);
    ASSERT_EQ(store.pins.count("w1"), 1u);
    EXPECT_EQ(store.pins.at("w1").size(), 3u) << slurp(paths_.home / "known_hosts");
    wire->reset();
    dial_.close_master(paths_);
  }
}

TEST_F(SshWireReal, RelayComplaintsReachTheWords) {
  sshd_.install_client(paths_.home, "w1");
  write_text(program_, "#!/bin/sh\necho 'merovaned relay-stdio: daemon not reachable' >&2\nexit 75\n");
  auto wire = dial(program_);
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  auto words = (*wire)->words();
  wait_for_words(*words);
  auto fault = words->fault();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->cls, TransportFault::kDaemonDown);
  EXPECT_EQ(fault->line, "merovaned relay-stdio: daemon not reachable");
}

// The program named in the roster reaches the remote shell as one quoted word: command
// substitution in it runs nothing.
TEST_F(SshWireReal, ProgramWithShellSyntaxRunsNothing) {
  sshd_.install_client(paths_.home, "w1");
  const auto marker = tmp_.path() / "pwned";
  auto wire = dial("$(touch " + marker.string() + ")");
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  auto words = (*wire)->words();
  wait_for_words(*words);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(words->fault().has_value());
  EXPECT_NE(words->text().find("No such file or directory"), std::string::npos) << words->text();
}

// Through the master and a mux session to the real `merovaned relay-stdio` on the worker, which
// copies the bytes to and from the daemon's socket.
TEST_F(SshWireReal, ReachesTheDaemonSocketThroughTheRealRelay) {
  sshd_.install_client(paths_.home, "w1");
  merovane::testing::FakeDaemon daemon(merovane::testing::daemon_socket(worker_home_),
                                      merovane::testing::FakeDaemon::echo());
  auto wire = dial(MEROVANED_PATH);
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  std::string frame("\x00\x00\x00\x04\x00" "abc", 8);
  EXPECT_EQ(echo(**wire, frame), frame) << (*wire)->words()->text();
}

// Without a daemon on the worker, relay-stdio says so on its error output: class 6 later.
TEST_F(SshWireReal, NoDaemonOnTheWorkerIsClassSixThroughTheWords) {
  sshd_.install_client(paths_.home, "w1");
  auto wire = dial(MEROVANED_PATH);
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  auto words = (*wire)->words();
  wait_for_words(*words);
  ASSERT_TRUE(words->fault().has_value());
  EXPECT_EQ(words->fault()->cls, TransportFault::kDaemonDown) << words->text();
}

// What a client learnt from the daemon at the far end of the wire.
struct Greeting {
  std::string failure;  // empty when the handshake went through
  handshake::Agreed agreed;
  std::optional<proto::control::Heartbeat> first_heartbeat;
};

// The coordinator's opening over any stream: the multiplexer, `client_hello`, then the next
// message; the connection is then ended and drained.
asio::awaitable<Greeting> greet(std::shared_ptr<ByteStream> stream) {
  auto [mux, incoming] = mux::spawn(std::move(stream));
  Greeting out;
  auto agreed = co_await handshake::client_hello(mux, incoming, "tester@elsewhere", "0.3.10",
                                                 std::nullopt, proto::version::kSpoken);
  if (agreed) {
    out.agreed = std::move(*agreed);
    auto next = co_await incoming.control.receive();
    if (next && *next) {
      if (auto* hb = std::get_if<proto::control::Heartbeat>(&**next)) out.first_heartbeat = *hb;
    }
  } else {
    out.failure = agreed.error().text();
  }
  mux.reset();
  while (co_await incoming.control.receive()) {
  }
  co_return out;
}

// The whole road of a link: pinned dial, master, a mux session running the real relay-stdio on
// the worker, and the real daemon there answering the hello with its welcome and heartbeats.
TEST_F(SshWireReal, HelloThroughTheRelayGetsTheRealDaemonsWelcome) {
  sshd_.install_client(paths_.home, "w1");
  merovane::testing::Daemon daemon(worker_home_);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  auto wire = dial(MEROVANED_PATH);
  ASSERT_TRUE(wire.has_value()) << wire.error().text();
  auto words = (*wire)->words();
  Greeting g = await(greet(std::shared_ptr<ByteStream>(std::move(*wire))));
  ASSERT_EQ(g.failure, "") << words->text() << "\n" << daemon.log();
  EXPECT_EQ(g.agreed.version, 1u);
  EXPECT_EQ(g.agreed.welcome.worker_id, "w-" + std::to_string(daemon.pid()));
  EXPECT_EQ(g.agreed.welcome.proto, proto::version::kSpoken);
  EXPECT_TRUE(g.agreed.welcome.simulated);
  ASSERT_TRUE(g.first_heartbeat.has_value());
  EXPECT_EQ(g.first_heartbeat->seq, 1u);
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

}  // namespace
}  // namespace merovane::core::wire
