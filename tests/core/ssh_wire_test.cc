// Master set-up of an ssh dial against a fake `ssh` first on PATH: a shell script that records
// its arguments and answers each run as the test tells it.
#include "core/wire/ssh_wire.h"

#include <signal.h>

#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::core::wire {
namespace {

using merovane::testing::home_layout;
using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_text;

// What the fake answers to its n-th run (counted from 1).
struct Reply {
  int code = 0;
  std::string stderr_text;
  std::string signal;  // e.g. "TERM": the script kills itself
  // Seconds slept after the stderr text is written and before any signal or exit, so a run killed
  // in its sleep has already left its words.
  int sleep_s = 0;
};

// The script reads its answer files by run number when it runs, so answer() must be called before
// the dial that uses it. A run with no answer prints nothing and exits 0. The object changes PATH
// for the whole process while it lives.
class FakeSsh {
 public:
  FakeSsh() {
    const std::string d = dir_.path().string();
    // The order of these steps matters to the tests: arguments, pid and "start" are on disk before
    // the sleep, and "end" comes after sleep and signal. A run killed while sleeping therefore
    // leaves "start" with no "end", and still counts in calls().
    write_text(dir_.path() / "ssh",
               "#!/bin/bash\n"
               "d=" + d + "\n"
               "n=$(( $(cat $d/count 2>/dev/null || echo 0) + 1 ))\n"
               "echo $n > $d/count\n"
               "printf '%s\\n' \"$*\" >> $d/calls\n"
               "echo $$ > $d/pid.$n\n"
               "echo start >> $d/events\n"
               "[ -f $d/err.$n ] && cat $d/err.$n >&2\n"
               "[ -f $d/sleep.$n ] && sleep $(cat $d/sleep.$n)\n"
               "[ -f $d/signal.$n ] && kill -$(cat $d/signal.$n) $$\n"
               "echo end >> $d/events\n"
               "exit $(cat $d/code.$n 2>/dev/null || echo 0)\n");
    // Without the execute bit the PATH search would pass over the script.
    std::filesystem::permissions(dir_.path() / "ssh", std::filesystem::perms::owner_all);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (d + ":" + old_path_).c_str(), 1);
  }
  // Puts back the PATH seen at construction, so of two live fakes the younger must be destroyed
  // first.
  ~FakeSsh() { ::setenv("PATH", old_path_.c_str(), 1); }

  // Each non-empty field becomes a file named after the run: run 2 with stderr text gives code.2
  // and err.2. Fields left at their defaults write no file, apart from the exit code, and the
  // script skips that step.
  void answer(int run, const Reply& r) {
    auto f = [&](const char* name) { return dir_.path() / (std::string(name) + "." + std::to_string(run)); };
    write_text(f("code"), std::to_string(r.code));
    if (!r.stderr_text.empty()) write_text(f("err"), r.stderr_text);
    if (!r.signal.empty()) write_text(f("signal"), r.signal);
    if (r.sleep_s > 0) write_text(f("sleep"), std::to_string(r.sleep_s));
  }
  /// "start" and "end" of every run, in the order they happened.
  std::string events() const { return slurp(dir_.path() / "events"); }
  /// The process id of the `run`-th run, as it wrote it.
  std::string run_pid(int run) const {
    // The script's echo ends the pid with a newline, which is stripped so that callers can parse
    // the text.
    std::string pid = slurp(dir_.path() / ("pid." + std::to_string(run)));
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
  }
  /// One line per run, its arguments joined by spaces.
  std::vector<std::string> calls() const {
    // The arguments were joined with "$*", so one argument holding a space looks the same as two,
    // and one holding a newline would give two entries.
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_.path() / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Runs one dial to its end on a private io_context, so tests can stay plain blocking code.
tl::expected<std::unique_ptr<SshWire>, TransportFault> dial_blocking(const Dial& dial,
                                                                     const paths::Paths& paths,
                                                                     SshSetup setup = {}) {
  asio::io_context ctx;
  // This value survives only if the coroutine throws. Such a test then sees kOther with the line
  // "not run" rather than an unset result.
  tl::expected<std::unique_ptr<SshWire>, TransportFault> out =
      tl::unexpected(TransportFault{TransportFault::kOther, "not run", std::nullopt});
  asio::co_spawn(ctx, SshWire::connect_dial("merovaned", dial, paths, setup),
                 [&](std::exception_ptr e, tl::expected<std::unique_ptr<SshWire>, TransportFault> r) {
                   if (!e) out = std::move(r);
                 });
  // Returns once the dial and whatever it left pending on ctx are finished, so the handler has set
  // out by then.
  ctx.run();
  return out;
}

class SshWireSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    paths_ = home_layout(tmp_.path() / "h", tmp_.path() / "r");
    // The id is pinned already, so pinning runs no "ssh -G" and every recorded run is a master run.
    std::filesystem::create_directories(paths_.home);
    // Both ids dialled through this fixture have a line here. Another id would need one too, or
    // the extra ssh run would shift the run numbers given to answer().
    write_text(paths_.home / "known_hosts", "w1 ssh-ed25519 AAAA\n192.168.1.20 ssh-ed25519 AAAA\n");
  }
  // Also runs when an ASSERT has ended the test early, so the variable cannot leak into the next
  // test in this process.
  void TearDown() override { ::unsetenv("MEROVANE_SSH_RIDE_ONLY"); }

  TempDir tmp_;
  paths::Paths paths_;
  FakeSsh ssh_;
};

TEST_F(SshWireSetup, StaleSocketIsRemovedAndRetriedExactlyOnce) {
  const Dial dial{"w1.lan", "w1", std::nullopt, std::nullopt};
  const auto sock = dial.control_socket(paths_);
  // SetUp creates only the home, and the left-over socket file needs its directory first.
  std::filesystem::create_directories(paths_.run);
  write_text(sock, "left over");
  const std::string stale = "ControlSocket " + sock.string() + " already exists, disabling multiplexing\n";
  // Exit status 0 together with the stale report: ssh carries on without multiplexing, so success
  // alone does not mean that a master is up.
  ssh_.answer(1, {0, stale});
  // The second run reports the same again. A retry without a bound would go on to a third run and
  // break the count of two below.
  ssh_.answer(2, {0, stale});
  auto wire = dial_blocking(dial, paths_);
  EXPECT_EQ(ssh_.calls().size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(sock));
  // The master "came up" but nothing listens on the socket: the session cannot open.
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kRelayExec);
  EXPECT_NE(wire.error().line.find("mux_client"), std::string::npos) << wire.error().line;
  // Both master runs ended with 0 and the failure came later, from opening the session, so there
  // is no exit code to report.
  EXPECT_EQ(wire.error().exit_code, std::nullopt);
}

TEST_F(SshWireSetup, SecondStaleReportIsJudgedByItsExitStatus) {
  const Dial dial{"w1.lan", "w1", std::nullopt, std::nullopt};
  const std::string stale = "ControlSocket x already exists, disabling multiplexing\n";
  ssh_.answer(1, {255, stale});
  ssh_.answer(2, {255, stale + "ssh: connect to host w1.lan port 22: Connection refused\n"});
  auto wire = dial_blocking(dial, paths_);
  EXPECT_EQ(ssh_.calls().size(), 2u);
  ASSERT_FALSE(wire.has_value());
  // Connection refused on its own is kUnreachable, as the LAN test below shows. Here the
  // multiplexing words in the same output decide the class, while the reported line is the last
  // one.
  EXPECT_EQ(wire.error().cls, TransportFault::kRelayExec);  // "disabling multiplexing" is row 3
  EXPECT_EQ(wire.error().exit_code, 255);
  EXPECT_EQ(wire.error().line, "ssh: connect to host w1.lan port 22: Connection refused");
}

TEST_F(SshWireSetup, LanHostWithNoRouteIsRetriedOnceOverIpv4) {
  const Dial lan{"192.168.1.20", "192.168.1.20", std::nullopt, std::nullopt};
  ssh_.answer(1, {255, "ssh: connect to host 192.168.1.20 port 22: No route to host\n"});
  // The two answers differ so that the test can tell which run the error comes from: it must be
  // the second.
  ssh_.answer(2, {255, "ssh: connect to host 192.168.1.20 port 22: Connection refused\n"});
  auto wire = dial_blocking(lan, paths_);
  auto calls = ssh_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].find("AddressFamily=inet"), std::string::npos);
  // The added option stands after the others and before "--", since ssh would not read it as an
  // option after that.
  EXPECT_NE(calls[1].find("-o AddressFamily=inet -- 192.168.1.20 true"), std::string::npos) << calls[1];
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kUnreachable);
  EXPECT_EQ(wire.error().line, "ssh: connect to host 192.168.1.20 port 22: Connection refused");
  EXPECT_EQ(wire.error().exit_code, 255);
}

// Same words from ssh as in the LAN case, but the target is a plain name, so one run is all there
// may be.
TEST_F(SshWireSetup, PlainHostNameWithNoRouteIsNotRetried) {
  const Dial dial{"w1.lan", "w1", std::nullopt, std::nullopt};
  ssh_.answer(1, {255, "ssh: connect to host w1.lan port 22: No route to host\n"});
  auto wire = dial_blocking(dial, paths_);
  EXPECT_EQ(ssh_.calls().size(), 1u);
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kUnreachable);
}

TEST_F(SshWireSetup, RideOnlyRunsNoSshAndFailsWithoutAMaster) {
  ::setenv("MEROVANE_SSH_RIDE_ONLY", "1", 1);
  auto wire = dial_blocking({"w1.lan", "w1", std::nullopt, std::nullopt}, paths_);
  EXPECT_TRUE(ssh_.calls().empty());
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kRelayExec);
  EXPECT_EQ(wire.error().exit_code, std::nullopt);
  // The error comes from trying to join a master's socket that nobody has set up, not from an ssh
  // run.
  EXPECT_NE(wire.error().line.find("Control socket connect"), std::string::npos) << wire.error().line;
}

TEST_F(SshWireSetup, MasterRunPastTheLimitIsKilledAndTimesOut) {
  ssh_.answer(1, {0, "", "", 30});
  SshSetup setup;
  // Long enough for the fake to have started and written its lines on a loaded machine, far
  // shorter than its sleep.
  setup.master_timeout = std::chrono::seconds(3);
  auto wire = dial_blocking({"w1.lan", "w1", std::nullopt, std::nullopt}, paths_, setup);
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kMasterTimedOut);
  // The text is fixed: it reads 15s although the limit set above is 3 s.
  EXPECT_EQ(wire.error().line, "master establishment timed out (15s)");
  EXPECT_EQ(wire.error().exit_code, std::nullopt);
  // The one run started, was killed in its sleep, and was not run again.
  EXPECT_EQ(ssh_.calls().size(), 1u);
  EXPECT_EQ(ssh_.events(), "start\n");
  // The leading "0" turns an empty pid text into 0, which the next check catches, where stol would
  // throw on an empty string. A real pid is unchanged: "01234" reads as 1234 in base 10.
  const pid_t run = static_cast<pid_t>(std::stol("0" + ssh_.run_pid(1)));
  ASSERT_GT(run, 0);
  // Signal 0 only asks whether the process exists. A killed child that has not been reaped still
  // exists, so the check is repeated until ESRCH says it is gone.
  EXPECT_TRUE(merovane::testing::eventually([&] { return ::kill(run, 0) != 0 && errno == ESRCH; }))
      << "the master run outlived its limit";
}

TEST_F(SshWireSetup, ExitCodesAndSignals) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint8_t cls;
    std::optional<std::int32_t> exit_code;
    std::string line;
  };
  const Case cases[] = {
      {"255 with no words", {255, ""}, TransportFault::kMasterClosed, 255, ""},
      {"signal leaves no exit code", {0, "", "TERM"}, TransportFault::kMasterClosed, std::nullopt, ""},
      {"host key", {255, "Host key verification failed.\n"}, TransportFault::kHostKey, 255,
       "Host key verification failed."},
      {"key refused", {255, "root@w1.lan: Permission denied (publickey).\n"},
       TransportFault::kKeyRefused, 255, "root@w1.lan: Permission denied (publickey)."},
  };
  for (const auto& c : cases) {
    TempDir t;
    // Goes ahead of the fixture's ssh_ on PATH and starts counting at 1 again, so every case
    // answers its own run 1. Its destructor restores PATH before the next case.
    FakeSsh ssh;
    ssh.answer(1, c.reply);
    auto paths = home_layout(t.path() / "h", t.path() / "r");
    std::filesystem::create_directories(paths.home);
    write_text(paths.home / "known_hosts", "w1 ssh-ed25519 AAAA\n");
    auto wire = dial_blocking({"w1.lan", "w1", std::nullopt, std::nullopt}, paths);
    ASSERT_FALSE(wire.has_value()) << c.name;
    EXPECT_EQ(wire.error().cls, c.cls) << c.name;
    EXPECT_EQ(wire.error().exit_code, c.exit_code) << c.name;
    EXPECT_EQ(wire.error().line, c.line) << c.name;
    EXPECT_EQ(ssh.calls().size(), 1u) << c.name;
  }
}

// The expected text is built from opts_as itself, so this checks how the options are laid out, "-o
// A -o B -- target true", and not what they contain.
TEST_F(SshWireSetup, MasterRunArguments) {
  ssh_.answer(1, {255, ""});
  Dial dial{"alice@w1.lan", "w1", std::nullopt, 2222};
  (void)dial_blocking(dial, paths_);
  auto calls = ssh_.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string want;
  for (const auto& o : dial.opts_as(paths_, false)) want += "-o " + o + " ";
  want += "-- alice@w1.lan true";
  EXPECT_EQ(calls[0], want);
}

TEST_F(SshWireSetup, MissingSshIsClassEight) {
  const char* old = ::getenv("PATH");
  // A copy, because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("PATH", tmp_.path().c_str(), 1);
  auto wire = dial_blocking({"w1.lan", "w1", std::nullopt, std::nullopt}, paths_);
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already back at this point, because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().cls, TransportFault::kOther);
  EXPECT_EQ(wire.error().line, "ssh could not be started: No such file or directory");
  // text() puts "ssh: " before the line, hence the doubled word.
  EXPECT_EQ(wire.error().text(), "ssh: ssh could not be started: No such file or directory");
}

TEST_F(SshWireSetup, UnsafeDialsAreRefusedBeforeAnySshRuns) {
  // A target that looks like an option, an option in the third field, and a target whose newline
  // could begin another config line.
  for (const Dial& d : {Dial{"-oProxyCommand=touch /tmp/x", "w1", std::nullopt, std::nullopt},
                        Dial{"w1.lan", "w1", "-J x", std::nullopt},
                        Dial{"w1.lan\nHost *", "w1", std::nullopt, std::nullopt}}) {
    auto wire = dial_blocking(d, paths_);
    ASSERT_FALSE(wire.has_value());
    EXPECT_EQ(wire.error().cls, TransportFault::kOther);
    // rfind with position 0 matches only at the start, so the line must begin with these words.
    EXPECT_EQ(wire.error().line.rfind("refused ssh ", 0), 0u) << wire.error().line;
  }
  EXPECT_TRUE(ssh_.calls().empty());
}

// Two links dialling the same worker at once take turns at the master start.
TEST_F(SshWireSetup, MasterStartsForOneSocketTakeTurns) {
  // The one-second sleeps make an overlap visible: without turns the events would read start,
  // start, end, end.
  ssh_.answer(1, {255, "", "", 1});
  ssh_.answer(2, {255, "", "", 1});
  ssh_.answer(3, {255, ""});
  const Dial dial{"w1.lan", "w1", std::nullopt, std::nullopt};
  asio::io_context ctx;
  int done = 0;
  auto count = [&](std::exception_ptr, tl::expected<std::unique_ptr<SshWire>, TransportFault>) { ++done; };
  // Both dials share one thread, so waiting for a turn must suspend the coroutine. Blocking the
  // thread would also stop the dial that holds the turn.
  asio::co_spawn(ctx, SshWire::connect_dial("merovaned", dial, paths_), count);
  asio::co_spawn(ctx, SshWire::connect_dial("merovaned", dial, paths_), count);
  ctx.run();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(ssh_.events(), "start\nend\nstart\nend\n");
}

// "ssh -O exit" that hangs is killed at the limit: dropping a link never hangs on it.
TEST_F(SshWireSetup, CloseMasterHasATimeLimit) {
  ssh_.answer(1, {0, "", "", 30});
  const Dial dial{"w1.lan", "w1", std::nullopt, 2222};
  // The limit leaves a loaded machine time to start the fake; it still ends long before the
  // fake's 30 s sleep would.
  dial.close_master(paths_, std::chrono::milliseconds(2000));
  ASSERT_EQ(ssh_.calls().size(), 1u);
  // Only the socket path is passed. Port 2222 does not appear, as a running master is found
  // through its socket.
  EXPECT_EQ(ssh_.calls()[0], "-o ControlPath=" + dial.control_socket(paths_).string() +
                                 " -O exit -- w1.lan");
  EXPECT_EQ(ssh_.events(), "start\n");  // killed in its sleep, never reached its end
}

TEST(SshWireWords, StaleSocketAndIpv4Tests) {
  EXPECT_TRUE(stale_control_socket("ControlSocket /r/cm-0 already exists, disabling multiplexing"));
  // The tail of the message is not enough; the report that the socket already exists is needed
  // too.
  EXPECT_FALSE(stale_control_socket("disabling multiplexing"));
  // The user part before "@" does not hide the address behind it.
  EXPECT_TRUE(retry_over_ipv4("u@10.0.0.4", "connect: No route to host"));
  EXPECT_TRUE(retry_over_ipv4("pi.local", "Host is down"));
  // Both halves are needed: here the words fit but the target does not, and below the target fits
  // but the words do not.
  EXPECT_FALSE(retry_over_ipv4("w1.lan", "No route to host"));
  EXPECT_FALSE(retry_over_ipv4("10.0.0.4", "Connection refused"));
}

}  // namespace
}  // namespace merovane::core::wire
