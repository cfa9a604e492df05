// The link-end duties in-process: the repair verdict, the repair script run against a fake
// service manager, the repair budget's incident, and the local-network check's decisions.
#include <cstdlib>

#include <gtest/gtest.h>

#include "coord/link_duties.h"
#include "core/log/capture.h"
#include "core/state/incident.h"
#include "core/wire/ssh_process.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

// Covers how the script's one-line answer is read back, together with the exit status of the
// command that carried it.
TEST(RepairVerdictTest, Table) {
  struct Case {
    const char* name;
    std::string output;
    bool exit_ok;
    RepairOutcome want;
  };
  // The third field of the result is success. It needs a good exit status and, besides that,
  // either the verdict "running", whatever its rc, or an rc that reads as zero. "+0" and "000" are
  // zero; an empty rc, "0x" and 4294967296 are not, so a number too large must not wrap round to
  // 0. Without a line that begins with "verdict=" the outcome is "no-verdict", and `said` takes
  // the first line of the output.
  const Case cases[] = {
      {"running", "verdict=running rc=0 said=already running\n", true,
       {"running", "already running", true}},
      {"kickstart refused", "verdict=kickstart rc=113 said=Could not find service\nmore\n", true,
       {"kickstart", "Could not find service", false}},
      {"running with rc 1, exit 0", "verdict=running rc=1 said=x", true, {"running", "x", true}},
      {"running with rc 1, exit 255", "verdict=running rc=1 said=x", false,
       {"running", "x", false}},
      {"rc 0 but the command failed", "verdict=restart rc=0 said=", false,
       {"restart", "", false}},
      {"no verdict line", "  ssh: connect to host w port 22: Connection refused\r\n", false,
       {"no-verdict", "ssh: connect to host w port 22: Connection refused", false}},
      {"verdict not at the line start", "xverdict=running rc=0\n", true,
       {"no-verdict", "xverdict=running rc=0", false}},
      {"rc without digits", "verdict=restart rc= said=y", true, {"restart", "y", false}},
      {"rc with letters", "verdict=restart rc=0x said=y", true, {"restart", "y", false}},
      {"rc with a plus", "verdict=restart rc=+0 said=ok", true, {"restart", "ok", true}},
      {"rc past 32 bits", "verdict=restart rc=4294967296 said=ok", true,
       {"restart", "ok", false}},
      {"rc zeros", "verdict=restart rc=000", true, {"restart", "", true}},
      {"no said", "verdict=restart rc=0", true, {"restart", "", true}},
      {"after a banner, said trimmed", "welcome\nverdict=restart rc=0 said=  done  \r\n", true,
       {"restart", "done", true}},
      {"said keeps its spaces and '='", "verdict=bootstrap rc=5 said=a said=b  c", true,
       {"bootstrap", "a said=b  c", false}},
      {"empty verdict", "verdict=", true, {"", "", false}},
      {"first verdict line wins", "verdict=absent rc=1 said=no\nverdict=running rc=0\n", true,
       {"absent", "no", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_repair_verdict(c.output, c.exit_ok), c.want) << c.name;
  }
  // Trimming comes before the cut to 200 characters: the two leading spaces are dropped, then 150
  // a's and 50 b's remain. Cutting first would leave only 48 b's.
  const std::string long_text = "  " + std::string(150, 'a') + std::string(100, 'b') + "\n";
  const auto cut = parse_repair_verdict(long_text, true);
  EXPECT_EQ(cut.said, std::string(150, 'a') + std::string(50, 'b'));
  // Characters, not bytes: a cut never splits one.
  std::string wide;
  // 210 characters of two bytes each; 200 of them are kept, which makes 400 bytes.
  for (int i = 0; i < 210; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(parse_repair_verdict(wide, true).said.size(), 400u);
}

TEST(RepairScriptTest, IsOneLineWithItsNamesFilledIn) {
  for (auto p : {core::config::Platform::Linux, core::config::Platform::Macos}) {
    const std::string s = repair_script(p);
    // The script travels inside one quoted word of a remote command, so it must not contain a line
    // break.
    EXPECT_EQ(s.find('\n'), std::string::npos);
    // An '@' still in the text would be a name that was not filled in.
    EXPECT_EQ(s.find('@'), std::string::npos);
  }
  EXPECT_NE(repair_script(core::config::Platform::Linux).find("merovane-worker.service"),
            std::string::npos);
  EXPECT_NE(repair_script(core::config::Platform::Macos).find("com.tarmund.merovane.worker"),
            std::string::npos);
  const std::string cmd = repair_remote_command(core::config::Platform::Linux);
  // rfind with position 0 can only match at the start, so this asks whether the command begins
  // with the text.
  EXPECT_EQ(cmd.rfind("sh -c '", 0), 0u);
}

/// The systemd script run by `sh` with the fake service manager first on PATH.
class RepairScriptRunTest : public ::testing::Test {
 protected:
  RepairScriptRunTest() {
    fs::create_directories(bin_);
    // Copied under the name `systemctl`, so the script finds it by an ordinary PATH lookup.
    fs::copy_file(fs::path(MEROVANE_SOURCE_DIR) / "tests/support/fake_worker_systemctl",
                  bin_ / "systemctl");
  }
  ~RepairScriptRunTest() override {
    std::ifstream in(home_ / ".fake-systemctl/merovane-worker.service.pid");
    pid_t pid = 0;
    // Ends the process whose pid the fake wrote down, so it does not outlive the test. With no pid
    // file the read fails and nothing is signalled. The check for a positive pid matters because
    // kill() takes 0 and negative numbers as process groups. The temporary folder still exists
    // here, as members are destroyed after this body.
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
  // Runs the script with HOME, PATH and XDG_RUNTIME_DIR pointing into the temporary folder, so it
  // meets the fake and not the machine's own user services. With a login shell given, the script
  // goes through that shell's quoting first; without one, `sh` gets it directly.
  std::string run(std::optional<std::string> login_shell = std::nullopt) {
    std::vector<std::string> argv{"env", "HOME=" + home_.string(),
                                  "PATH=" + bin_.string() + ":/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=" + tmp_.path().string()};
    if (login_shell) {
      // As ssh does: the login shell gets the remote command as one text.
      argv.insert(argv.end(), {*login_shell, "-c",
                               repair_remote_command(core::config::Platform::Linux)});
    } else {
      argv.insert(argv.end(), {"sh", "-c", repair_script(core::config::Platform::Linux)});
    }
    auto ran = core::wire::run_child_blocking(argv, core::wire::ChildCapture::Stdout,
                                              std::chrono::seconds(20));
    EXPECT_TRUE(ran.has_value());
    if (!ran) return {};
    // The exit status is 0 even when the verdict is a failure: the result is in the printed line,
    // not in the status.
    EXPECT_EQ(ran->exit_code, 0);
    return ran->output;
  }
  void write_unit(const std::string& exec) {
    merovane::testing::write_text(home_ / ".config/systemd/user/merovane-worker.service",
                                  "[Service]\nExecStart=" + exec + "\n");
  }

  // Must stay declared before `bin_` and `home_`, which are initialised from it.
  TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path home_ = tmp_ / "home";
};

// Three runs walk through the states in order, each building on what the one before left: no unit
// at all, a unit that is not running, and a unit the second run has started.
TEST_F(RepairScriptRunTest, AbsentThenRestartedThenRunning) {
  fs::create_directories(home_);
  EXPECT_EQ(run(), "verdict=absent rc=1 said=no service and no unit file\n");
  write_unit("sleep 60");
  EXPECT_EQ(run(), "verdict=restart rc=0 said=\n");
  EXPECT_EQ(run(), "verdict=running rc=0 said=already running\n");
  // The fake logs its calls across all runs, so this finds the reload and the enabling that came
  // with the restart.
  const std::string calls = merovane::testing::slurp(home_ / ".fake-systemctl/calls");
  EXPECT_NE(calls.find("--user daemon-reload"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--user enable merovane-worker.service"), std::string::npos) << calls;
}

TEST_F(RepairScriptRunTest, AUnitFromThePackageIsRestartedToo) {
  // Only the package's folder holds the unit; the user's own folder has none.
  fs::create_directories(home_);
  const fs::path pkg = tmp_ / "usr/lib/systemd/user";
  merovane::testing::write_text(pkg / "merovane-worker.service", "[Service]\nExecStart=sleep 60\n");
  ::setenv("SYSTEMD_UNIT_PATH", pkg.c_str(), 1);
  // SYSTEMD_UNIT_PATH reaches the script through the inherited environment, as `env` in run() only
  // adds to it. Both runs are made before the variable is cleared, and the results are compared
  // afterwards.
  const std::string first = run();
  const std::string second = run();
  ::unsetenv("SYSTEMD_UNIT_PATH");
  EXPECT_EQ(first, "verdict=restart rc=0 said=\n");
  EXPECT_EQ(second, "verdict=running rc=0 said=already running\n");
  const std::string calls = merovane::testing::slurp(home_ / ".fake-systemctl/calls");
  // Looking for a file in the user's own folder would miss this unit; asking the service manager
  // with `cat` finds it wherever it is.
  EXPECT_NE(calls.find("--user cat merovane-worker.service"), std::string::npos) << calls;
  // The repair must not leave a copy of the package's unit in the user's folder.
  EXPECT_FALSE(fs::exists(home_ / ".config/systemd/user/merovane-worker.service"));
}

TEST_F(RepairScriptRunTest, RefusedRestartSaysTheFirstLine) {
  fs::create_directories(home_);
  write_unit("sleep 60");
  // A unit file the fake cannot find at restart time: its first output line is "said".
  fs::path unit = home_ / ".config/systemd/user/merovane-worker.service";
  // Replaces the fake with one that looks at its second argument, since the first is `--user`.
  // `is-active` reports a stopped unit, `restart` fails with two lines of output, and other
  // commands succeed silently. Only the first of the two lines may reach `said`.
  merovane::testing::write_text(bin_ / "systemctl",
                                "#!/bin/sh\ncase \"$2\" in restart) echo 'Job failed.'; "
                                "echo 'See the journal.'; exit 1;; is-active) exit 3;; esac\n");
  fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
  const auto outcome = parse_repair_verdict(run(), true);
  EXPECT_EQ(outcome, (RepairOutcome{"restart", "Job failed.", false}));
  EXPECT_TRUE(fs::exists(unit));
}

TEST_F(RepairScriptRunTest, AnyLoginShellOnlyStartsSh) {
  fs::create_directories(home_);
  // bash and dash parse the quoted word alike; the script reaches sh whole.
  for (const char* shell : {"bash", "sh"}) {
    // The verdict must be the same as without a login shell, which shows that the quoting changed
    // nothing in the script.
    EXPECT_EQ(run(std::string(shell)),
              "verdict=absent rc=1 said=no service and no unit file\n")
        << shell;
  }
}

/// The duties with a short repair limit and an exit that records instead of ending the test.
class DutiesTest : public CoordTest {
 protected:
  DutiesTest() : cap_("merovane_coordinator=debug", /*json=*/true) {
    settings_.repair_limit = std::chrono::seconds(5);
    // Only counts, so a test can go on after the duties have decided to end the process and check
    // how often they did.
    settings_.exit_process = [this] { ++exits_; };
    // Reads `now_` at each call, so a test moves the clock by changing the member.
    settings_.now = [this] { return now_; };
    // The route table and the ping program are files in the temporary folder, so the tests decide
    // what the machine's network looks like.
    settings_.route_table = tmp_ / "route";
    settings_.ping_program = (tmp_ / "ping").string();
    duties_ = std::make_shared<CoordDuties>(ctx_, settings_);
  }
  // Stands for a new process: anything held in the old object is gone, while the files under the
  // same paths remain.
  void rebuild() { duties_ = std::make_shared<CoordDuties>(ctx_, settings_); }

  // Runs one duty on the runtime and blocks the test until it is over. The completion handler
  // drops the exception, so a duty that throws counts as finished and shows only in what it failed
  // to do.
  template <class Call>
  void await(Call call) {
    std::promise<void> done;
    auto got = done.get_future();
    asio::co_spawn(asio::make_strand(rt_.executor()), std::move(call),
                   [&done](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  void check(const LinkEndReport& r) { await(duties_->check_local_network(r)); }
  void repair(const LinkEndReport& r) { await(duties_->repair_daemon(r)); }

  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::vector<core::incident::Incident> incidents() const {
    return core::incident::read_since(ctx_->paths, 0);
  }

  merovane::core::telemetry::ScopedCapture cap_;
  DutySettings settings_;
  std::shared_ptr<CoordDuties> duties_;
  int exits_ = 0;
  std::uint64_t now_ = 1'800'000'000;
};

TEST_F(DutiesTest, AnExecRowSpendsItsBudgetWithoutSsh) {
  // An `ssh` first on PATH would leave its mark if anything ran it.
  const fs::path bin = tmp_ / "sshbin";
  fs::create_directories(bin);
  // `$0.ran` is the script's own path with a suffix, so a call would leave `ssh.ran` beside it.
  merovane::testing::write_text(bin / "ssh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  // After the row and the end come the attempts (2), the repair attempts (1) and whether the
  // repair budget is spent.
  LinkEndReport r{exec_row("w1", COORD_PEER_PATH, std::nullopt),
                  LinkEnd::ordinary("handshake: peer closed the connection"), 2, 1, false};
  repair(r);
  r.repair_attempts = 2;
  repair(r);
  // The first two repairs must stay quiet; the incident comes only with the report that says the
  // budget is spent.
  EXPECT_TRUE(incidents().empty());
  r.repair_attempts = 3;
  r.budget_spent = true;
  repair(r);
  ::setenv("PATH", old_path.c_str(), 1);

  EXPECT_FALSE(fs::exists(bin / "ssh.ran"));
  const auto got = incidents();
  ASSERT_EQ(got.size(), 1u);
  // No repair command ran for this row, so the incident carries "no answer" in place of a repair's
  // words.
  auto want = core::incident::daemon_not_running("w1", "handshake: peer closed the connection",
                                                 "no answer");
  // The time is taken over from the record, which leaves the comparison to all the other fields.
  want.ts = got[0].ts;
  EXPECT_EQ(got[0], want);
  EXPECT_NE(got[0].detail.find("no answer"), std::string::npos) << got[0].detail;
  EXPECT_EQ(count("daemon repair: budget spent, a person is needed"), 1u);
  // The number logged is the repair attempts, 3, and not the link's attempts, which are still 2.
  EXPECT_EQ(count("\"attempts\":3"), 1u);
}

/// The local-network check: a roster with one worker on the local network ("lan") and one over
/// the internet ("far"), a route table and a ping that answers or not.
class LocalNetworkTest : public DutiesTest {
 protected:
  // Starts from a network where all is well: a default route and a gateway that answers. Tests
  // change only what they are about.
  LocalNetworkTest() {
    merovane::testing::write_text(
        ctx_->paths.workers_toml(),
        "schema = 1\n[[worker]]\nid = \"lan\"\ntransport = \"ssh\"\nhost = \"192.168.1.20\"\n"
        "[[worker]]\nid = \"far\"\ntransport = \"ssh\"\nhost = \"me@far.example.org\"\n");
    write_route(true);
    write_ping(0);
    // The check's own logic, as on the Mac; on Linux it is off (see below).
    settings_.local_network_privacy = true;
    // The base class built its duties before this switch was set, so they are built again.
    rebuild();
  }
  // Writes the table in the layout of Linux's /proc/net/route, where an address is hex with its
  // bytes reversed: 0101A8C0 reads as C0 A8 01 01, or 192.168.1.1. The local subnet's row is there
  // in both forms, so leaving out the default route does not leave the table empty.
  void write_route(bool with_default) {
    std::string t =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    if (with_default) t += "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    t += "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    merovane::testing::write_text(tmp_ / "route", t);
  }
  // The script notes its arguments in `ping.args`, which tells a test both whether ping was run
  // and how. Its exit status is the answer the check gets.
  void write_ping(int status) {
    merovane::testing::write_text(
        tmp_ / "ping", "#!/bin/sh\necho \"$*\" >> \"$0.args\"\nexit " + std::to_string(status) + "\n");
    fs::permissions(tmp_ / "ping", fs::perms::owner_all);
  }
  // A heartbeat makes the worker live in the map; marking it down undoes that. The check takes a
  // live "far" as proof that the internet is reachable.
  void far_live(bool live) {
    if (live) {
      proto::control::Heartbeat hb;
      hb.slots = 1;
      map_.apply_heartbeat("far", hb, "b", "linux");
    } else {
      map_.mark_down("far", "gone", LinkKind::ordinary);
    }
  }
  // A report that meets the check's conditions by itself: a local address, a no-route end and
  // three attempts, the fewest that count. It still needs "far" to be live.
  LinkEndReport blind(std::uint32_t attempts = 3) const {
    core::config::WorkerEntry row;
    row.id = "lan";
    row.transport = "ssh";
    row.host = "192.168.1.20";
    return {row, LinkEnd::ordinary("connect: ssh: connect to host 192.168.1.20 port 22: No route to host"),
            attempts, 0, false};
  }
  // Holds the time of the last restart as plain seconds. It is a file because the process that has
  // to read it is the one started afterwards.
  fs::path marker() const { return ctx_->paths.run / "mirror.reexec"; }
  static constexpr const char* kAnswers =
      "the local network answers this process - the machine is away, not refused";
  static constexpr const char* kStartingOver =
      "every local-network dial is refused while the internet answers - this process is the one "
      "refused; starting over so a fresh one is asked";
};

TEST_F(LocalNetworkTest, EachConditionMissingDoesNothing) {
  // Ping fails throughout, so a case that wrongly got past its missing condition would restart and
  // be seen in `exits_`.
  write_ping(1);
  struct Case {
    const char* name;
    std::function<void(LinkEndReport&)> edit;
    bool far;
  };
  // Each case takes away one condition and keeps the others, so every one of them is shown to be
  // needed.
  const Case cases[] = {
      {"no host", [](LinkEndReport& r) { r.row.host.reset(); }, true},
      {"host off the local network",
       [](LinkEndReport& r) { r.row.host = "w.example.org"; }, true},
      {"no worker off the local network live", [](LinkEndReport&) {}, false},
      {"not a no-route end",
       [](LinkEndReport& r) { r.end = LinkEnd::ordinary("connect: Connection refused"); }, true},
      {"fewer than three ends", [](LinkEndReport& r) { r.attempts = 2; }, true},
  };
  for (const auto& c : cases) {
    far_live(c.far);
    LinkEndReport r = blind();
    c.edit(r);
    check(r);
    EXPECT_EQ(exits_, 0) << c.name;
    EXPECT_FALSE(fs::exists(marker())) << c.name;
    EXPECT_TRUE(incidents().empty()) << c.name;
    // The conditions are looked at before the gateway is asked, so ping must not have run at all.
    EXPECT_FALSE(fs::exists(tmp_ / "ping.args")) << c.name;
  }
}

TEST_F(LocalNetworkTest, OffOnLinuxEvenWithoutPing) {
  // Linux's own settings: the check does nothing, whatever the ends say and even when the
  // machine has no ping at all (a missing ping reads as "not answering" to the check).
  DutySettings linux_settings = settings_;
  // Takes the platform's own default from a freshly made settings object, in place of the `true`
  // the fixture sets.
  linux_settings.local_network_privacy = DutySettings{}.local_network_privacy;
  linux_settings.ping_program = (tmp_ / "no-such-ping").string();
  duties_ = std::make_shared<CoordDuties>(ctx_, linux_settings);
  far_live(true);
  for (int i = 0; i < 3; ++i) check(blind(3 + static_cast<std::uint32_t>(i)));
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(incidents().empty());
  EXPECT_EQ(count(kStartingOver), 0u);
  EXPECT_EQ(count(kAnswers), 0u);
}

TEST_F(LocalNetworkTest, GatewayAnswersOnlyLogs) {
  far_live(true);
  check(blind());
  EXPECT_EQ(count(kAnswers), 1u);
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(fs::exists(marker()));
  // The address comes from the route table's default row, and one run of ping is all the check
  // makes.
  EXPECT_EQ(merovane::testing::slurp(tmp_ / "ping.args"), "-c 1 -W 2 -q 192.168.1.1\n");
}

TEST_F(LocalNetworkTest, SilentGatewayRestartsOnceThenRecordsTheIncident) {
  far_live(true);
  write_ping(1);
  // No marker exists yet, so a silent gateway leads to a restart: the marker gets the current time
  // and no incident is written.
  check(blind());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(merovane::testing::slurp(marker()), std::to_string(now_));
  EXPECT_EQ(count(kStartingOver), 1u);
  EXPECT_TRUE(incidents().empty());

  // Five minutes later, in what stands for the restarted process, the marker is still recent. A
  // second restart would not help, so the incident is recorded and `exits_` stays at 1.
  now_ += 300;
  rebuild();
  check(blind(4));
  EXPECT_EQ(exits_, 1);
  const auto got = incidents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], local_network_refused("lan", now_));
  // Pins the whole stored line, with the order of its fields and the nulls for those without a
  // value.
  EXPECT_EQ(core::incident::incident_line(got[0]),
            "{\"schema\":1,\"ts\":" + std::to_string(now_) +
                ",\"code\":\"transient\",\"kind\":\"needs_you\",\"key\":\"local-network:this-mac\","
                "\"latch\":\"until_cleared\",\"worker\":\"lan\",\"repo\":null,\"job_id\":null,"
                "\"headline\":\"this Mac is not allowed to reach its local network\",\"detail\":\""
                "every machine on the local network refuses with no route while one over the "
                "internet answers, and a fresh mirror process did not help - the switch is off: "
                "System Settings > Privacy & Security > Local Network > Merovane\",\"actions\":[],"
                "\"attended\":false,\"actor\":null,\"session\":null,\"pid\":null,\"via\":null,"
                "\"before\":null,\"after\":null}\n");

  // Past the window, a fresh restart.
  now_ += 300;
  rebuild();
  check(blind(5));
  // Now 600 seconds after the marker's time, which is past the window, while 300 was inside it.
  // This also shows that recording the incident did not renew the marker.
  EXPECT_EQ(exits_, 2);
}

TEST_F(LocalNetworkTest, RestartCases) {
  far_live(true);
  struct Case {
    const char* name;
    std::function<void()> setup;
    int exits;
    std::size_t incidents;
  };
  // A marker that is not a number counts as no earlier restart. A missing gateway, an unreadable
  // table and a ping that cannot start all count as a gateway that does not answer, so the process
  // restarts. If the marker cannot be written there is no restart, as nothing would then stop the
  // next process from doing the same; the incident is recorded at once.
  const Case cases[] = {
      {"marker not a number",
       [this] { merovane::testing::write_text(marker(), "soon\n"); }, 1, 0},
      {"no default gateway (ping would answer but is never asked)",
       [this] {
         write_route(false);
         write_ping(0);
       },
       1, 0},
      {"unreadable route table", [this] { fs::remove(tmp_ / "route"); }, 1, 0},
      {"ping cannot start",
       [this] { fs::remove(tmp_ / "ping"); }, 1, 0},
      {"unwritable marker (a directory in its place)",
       [this] { fs::create_directories(marker() / "x"); },
       0, 1},
  };
  for (const auto& c : cases) {
    // remove_all, because the last case puts a directory here. The marker, the state folder and
    // the incidents are cleared and the route table and ping written anew, so no case inherits
    // files from the one before.
    fs::remove_all(marker());
    fs::remove_all(ctx_->paths.state);
    fs::remove(ctx_->paths.home / "incidents.jsonl");
    write_route(true);
    write_ping(1);
    exits_ = 0;
    // Runs after the reset, so that a case can remove or replace what the reset has just written.
    c.setup();
    check(blind());
    EXPECT_EQ(exits_, c.exits) << c.name;
    EXPECT_EQ(incidents().size(), c.incidents) << c.name;
  }
}

TEST(DefaultGatewayTest, Table) {
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Bytes reversed as in the kernel's table: 0101A8C0 is 192.168.1.1.
  EXPECT_EQ(default_gateway(head + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
            "192.168.1.1");
  // The first row is a subnet and not a default route. The second is a default route but has no
  // gateway address, as with a tunnel, so it is passed over. The third has both, and 0100000A
  // gives 10.0.0.1.
  EXPECT_EQ(default_gateway(head + "eth0\t0000000A\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n"
                                   "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                                   "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
            "10.0.0.1");
  EXPECT_EQ(default_gateway(head), std::nullopt);
  EXPECT_EQ(default_gateway(""), std::nullopt);
  // A gateway that is not hex gives no answer instead of a made-up address.
  EXPECT_EQ(default_gateway(head + "eth0\t00000000\tzz\t0003\t0\t0\t0\t00000000\n"), std::nullopt);
}

}  // namespace
}  // namespace merovane::coord::testing
