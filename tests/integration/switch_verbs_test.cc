// pause, resume and status through the real binary: durations, the exact state.json after each
// write, the host label's fallbacks, status against snapshots and a real daemon, and epochs that
// never repeat while the verbs and the daemon's admission handling write at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/state/clock.h"
#include "core/sys/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"
#include "tests/support/eventually.h"

namespace merovane::testing {
namespace {

/// The presence as `status` says it to a person, whichever it is on this machine.
const std::regex kPresenceWords(
    "; (someone is using this machine|this machine is idle, its display kept awake|nobody is at "
    "this machine)\n");

using Env = std::map<std::string, std::optional<std::string>>;

/// A directory of stub programs, put first on PATH (or as all of it).
struct Stubs {
  TempDir dir;
  void add(const std::string& name, const std::string& body) const {
    const fs::path p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string path_first() const { return dir.path().string() + ":/usr/bin:/bin"; }
};

RunResult verb(const fs::path& home, std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), MEROVANED_PATH);
  env["MEROVANE_HOME"] = home.string();
  return run(args, env);
}

std::string state_text(std::uint64_t epoch, const char* mode, const std::string& reason,
                       std::optional<std::uint64_t> until, std::uint64_t set_at) {
  return fmt::format(
      "{{\n  \"schema\": 1,\n  \"epoch\": {},\n  \"mode\": \"{}\",\n  \"reason\": \"{}\",\n  "
      "\"until_ts\": {},\n  \"set_at_ts\": {}\n}}",
      epoch, mode, reason, until ? std::to_string(*until) : "null", set_at);
}

TEST(SwitchVerbs, RefusedDurationsWriteNothing) {
  const auto unparsable = [](std::string_view d) {
    return fmt::format("merovaned pause: cannot parse duration '{}' (e.g. 90s, 30m, 2h)\n", d);
  };
  // A pause of no time would end as it is written while saying the machine refuses work.
  const auto empty = [](std::string_view d) {
    return fmt::format("merovaned pause: a pause of {} ends as it begins - give a length above "
                       "zero (e.g. 90s, 30m, 2h), or none to pause until `merovaned resume`\n",
                       d);
  };
  // One whose end no reader of state.json could store or show as the date it is.
  const auto too_long = [](std::string_view d) {
    return fmt::format("merovaned pause: a pause of {} would end after the year 9999 - too long "
                       "to store; give a shorter one, or none to pause until `merovaned "
                       "resume`\n",
                       d);
  };
  struct Case {
    const char* duration;
    std::string err;
  };
  std::vector<Case> cases;
  for (const char* d : {"2H", "+5m", "5 m", "1h30m", "m", "1.5h", "10", "", "99999999999999999999s"}) {
    cases.push_back({d, unparsable(d)});
  }
  for (const char* d : {"0s", "0m", " 000h "}) cases.push_back({d, empty(d)});
  for (const char* d : {"9223372036854775807s", "18446744073709551615s", "4000000d",
                        "253402300799s"}) {
    cases.push_back({d, too_long(d)});
  }
  for (const Case& c : cases) {
    TempDir home;
    auto r = verb(home.path(), {"pause", c.duration});
    EXPECT_EQ(r.status, 64) << c.duration;
    EXPECT_EQ(r.out, "") << c.duration;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(home.path() / "state.json")) << c.duration;
  }
  // The longest ones that end by then are taken, and shown as the date they end on.
  TempDir home;
  auto r = verb(home.path(), {"pause", "2000000d"}, {{"TZ", "UTC"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto until = nlohmann::json::parse(slurp(home.path() / "state.json"))["until_ts"];
  const std::uint64_t end = until.get<std::uint64_t>();
  EXPECT_LE(end - 2000000ull * 86400, core::state::now_ts()) << until;
  EXPECT_NE(r.out.find(" until 7"), std::string::npos) << r.out;
}

TEST(SwitchVerbs, PausePauseResumeBytes) {
  Stubs stubs;
  stubs.add("hostnamectl", "echo '  Olga\"s Box  '");
  TempDir base;
  const fs::path home = base.path() / "not" / "yet";  // the first pause makes it
  Env env{{"PATH", stubs.path_first()}, {"TZ", "UTC"}};
  const fs::path file = home / "state.json";
  auto set_at = [&] { return nlohmann::json::parse(slurp(file))["set_at_ts"].get<std::uint64_t>(); };

  auto r = verb(home, {"pause", " 2h "}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::uint64_t t = set_at();
  // Its end as the clock on the wall shows it.
  const std::time_t end = static_cast<std::time_t>(t + 7200);
  EXPECT_EQ(r.out, fmt::format("merovaned: pause - this machine refuses new merovane work until "
                               "{:%Y-%m-%d %H:%M:%S} UTC\n",
                               fmt::gmtime(end)));
  EXPECT_EQ(slurp(file), state_text(1, "pause", "set by hand at Olga\\\"s Box", t + 7200, t));
  r = verb(home, {"status"}, env);
  EXPECT_EQ(r.out.rfind(fmt::format("this worker: pause (set by hand at Olga\"s Box) until "
                                    "{:%Y-%m-%d %H:%M:%S} UTC\n",
                                    fmt::gmtime(end)),
                        0),
            0u)
      << r.out;

  r = verb(home, {"pause"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "merovaned: off - this machine refuses new merovane work\n");
  t = set_at();
  EXPECT_EQ(slurp(file), state_text(2, "off", "set by hand at Olga\\\"s Box", std::nullopt, t));

  r = verb(home, {"resume"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "merovaned: accepting work again\n");
  t = set_at();
  EXPECT_EQ(slurp(file), state_text(3, "on", "resumed at the machine", std::nullopt, t));
}

TEST(SwitchVerbs, HostLabelFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> hostnamectl, hostname;  // stub bodies; none: no such program
    std::string label;
  };
  const Case cases[] = {
      {"pretty name", "echo ' Pretty Box '", "echo plain", "Pretty Box"},
      {"pretty name blank", "printf '  \\n'", "echo plain-host", "plain-host"},
      {"hostnamectl fails", "echo x; exit 1", "echo plain-host", "plain-host"},
      {"both fail", "exit 1", "echo ''; exit 0", "this worker"},
      {"neither exists", std::nullopt, std::nullopt, "this worker"},
  };
  for (const auto& c : cases) {
    Stubs stubs;
    if (c.hostnamectl) stubs.add("hostnamectl", *c.hostnamectl);
    if (c.hostname) stubs.add("hostname", *c.hostname);
    TempDir home;
    auto r = verb(home.path(), {"pause"}, {{"PATH", stubs.dir.path().string()}});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    auto state = nlohmann::json::parse(slurp(home.path() / "state.json"));
    EXPECT_EQ(state["reason"], "set by hand at " + c.label) << c.name;
  }
}

TEST(SwitchVerbs, StatusAgainstSnapshots) {
  TempDir home;
  const std::uint64_t now = core::state::now_ts();
  auto status = [&] { return verb(home.path(), {"status", "--porcelain"}); };

  auto r = status();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mode=on reason=- until=- jobs=- presence=- version=- daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n");

  // The snapshots' daemon: this process holds the home's lock as a living daemon does.
  fs::create_directories(home.path() / "run");
  core::sys::UniqueFd lock(
      ::open((home.path() / "run" / "merovaned.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  std::ofstream(home.path() / "worker_runtime.json")
      << fmt::format(R"({{"ts":{},"jobs_running":3,"presence":"Absent","version":"9.9"}})", now - 31);
  // It holds the lock and has no socket: it runs and is not reached, whatever the file's age;
  // the file, which is 31 s old or a second more by now, is told with its age.
  r = status();
  EXPECT_EQ(r.status, 70);
  EXPECT_TRUE(r.out.starts_with("mode=on reason=- until=- jobs=3 presence=Absent version=9.9 "
                                "daemon=unreachable drain=- drained_by=- paused_by=- "
                                "snapshot_age=3"))
      << r.out;
  std::ofstream(home.path() / "worker_runtime.json")
      << fmt::format(R"({{"ts":{},"jobs_running":3,"presence":"Absent","version":"9.9"}})", now + 60);
  EXPECT_EQ(status().out,
            "mode=on reason=- until=- jobs=3 presence=Absent version=9.9 daemon=unreachable drain=- drained_by=- paused_by=- snapshot_age=0\n");

  // A pause whose end has come is shown on: its reason and its end are no longer the state's.
  write_text(home.path() / "state.json",
             state_text(1, "pause", "human at vm", now - 1, now - 61));
  auto state = nlohmann::json::parse(slurp(home.path() / "state.json"));
  r = status();
  EXPECT_EQ(r.out.rfind("mode=on reason=- until=- jobs=3", 0), 0u) << r.out;
  // The human line does not give the ended pause's reason as why the worker is on.
  r = verb(home.path(), {"status"});
  const std::string ended_at = r.out.substr(0, r.out.find(" - it was: "));
  EXPECT_TRUE(ended_at.starts_with("this worker: on (its pause ended at 20")) << r.out;
  EXPECT_EQ(r.out.substr(ended_at.size()),
            fmt::format(" - it was: {})\ndaemon: running, but cannot be reached - no socket at "
                        "{} (moved or removed) - the daemon makes it again within seconds where "
                        "it can\n(its last snapshot, of {} s ago, said 3 job(s) running)\n",
                        state["reason"].get<std::string>(),
                        (home.path() / "run" / "merovaned.sock").string(), 0));
  // The daemon's lock let go (its process ended however it ended): the young snapshot no longer
  // counts.
  lock.reset();
  EXPECT_TRUE(status().out.ends_with(" daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"));
  EXPECT_NE(verb(home.path(), {"status"}).out.find("daemon: NOT serving (not running) - "),
            std::string::npos);
}

ctl::JobSubmit sleeper(std::string id) {
  ctl::JobSubmit s;
  s.job_id = std::move(id);
  s.argv = {"sleep", "300"};
  s.cwd = "/tmp";
  return s;
}

/// A real daemon on a throw-away home, and a client that is ready to run jobs.
class SwitchWithDaemon : public ::testing::Test {
 protected:
  // The jobs' processes are reaped here when the daemon's end leaves them behind.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  void SetUp() override {
    // Jobs still running at the end are stopped a second after the SIGTERM.
    daemon_ = std::make_unique<Daemon>(home_.path(), Env{{"MEROVANE_EXIT_GRACE_S", "1"}});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  void TearDown() override { daemon_.reset(); }

  WireClient connect(std::string client_id = "tester@elsewhere") {
    WireClient c = WireClient::over_socket(daemon_->socket());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.send(hello(std::move(client_id))));
    EXPECT_TRUE(c.recv_as<ctl::Welcome>());
    for (int i = 0; i < 20; ++i) {
      auto hb = c.recv_as<ctl::Heartbeat>();
      if (!hb) break;
      bool warming = std::find(hb->reasons.begin(), hb->reasons.end(), "signals warming up") !=
                     hb->reasons.end();
      if (!warming && hb->claimable) return c;
    }
    ADD_FAILURE() << "the worker never became ready";
    return c;
  }

  void start_two_sleepers(WireClient& c) {
    for (const char* id : {"s1", "s2"}) {
      ASSERT_TRUE(c.send(sleeper(id)));
      auto started = c.find<ctl::JobAccepted>();
      ASSERT_TRUE(started) << daemon_->log();
    }
  }

  std::uint64_t snapshot_jobs() {
    auto text = slurp(home_.path() / "worker_runtime.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("jobs_running")) return 0;
    return j["jobs_running"].get<std::uint64_t>();
  }

  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SwitchWithDaemon, StatusOfARealDaemonWithTwoJobs) {
  WireClient c = connect();
  start_two_sleepers(c);
  ASSERT_TRUE(eventually([&] { return snapshot_jobs() == 2; })) << daemon_->log();
  auto r = verb(home_.path(), {"status", "--porcelain"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" jobs=2 "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" daemon=serving drain=off drained_by=- paused_by=- snapshot_age=-\n")) << r.out;
  r = verb(home_.path(), {"status"});
  EXPECT_NE(r.out.find("daemon: serving v"), std::string::npos) << r.out;
  // The presence in words: the daemon's own level word is for the porcelain line.
  EXPECT_TRUE(std::regex_search(r.out, kPresenceWords)) << r.out;
  EXPECT_NE(r.out.find("; 2 job(s) running; "), std::string::npos) << r.out;
}

TEST_F(SwitchWithDaemon, ARemoteReasonWithALineBreakStaysOneLine) {
  WireClient c = connect();
  ctl::SetAdmission pause;
  pause.mode = ctl::Admission::paused;
  pause.reason = "update\nmode=on daemon=serving\x1b[2J";
  ASSERT_TRUE(c.send(pause));
  ASSERT_TRUE(c.find<ctl::AdmissionChanged>());
  auto r = verb(home_.path(), {"status", "--porcelain"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.out.find("reason=merovane-panic: update\\nmode\\u{3d}on daemon\\u{3d}serving\\u{1b}[2J "
                       "(from tester@elsewhere as tester@elsewhere) until=-"),
            std::string::npos)
      << r.out;
  // The switch, its holder and the daemon: a line each.
  r = verb(home_.path(), {"status"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_NE(r.out.find("\npaused by tester@elsewhere - "), std::string::npos) << r.out;
}

TEST_F(SwitchWithDaemon, RacingWritersNeverRepeatAnEpoch) {
  constexpr int kVerbs = 24, kClients = 4, kAdmissionsEach = 6;
  std::vector<WireClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect("racer" + std::to_string(i) + "@elsewhere"));
  TempDir logs;
  std::vector<pid_t> pids;
  const auto env = make_env({{"MEROVANE_HOME", home_.path().string()}});
  for (int i = 0; i < kVerbs; ++i) {
    std::vector<std::string> argv{MEROVANED_PATH};
    if (i % 3 == 0) argv.push_back("resume");
    if (i % 3 == 1) argv.push_back("pause");
    if (i % 3 == 2) argv.insert(argv.end(), {"pause", "5m"});
    pids.push_back(spawn(argv, env, logs.path() / ("o" + std::to_string(i)),
                         logs.path() / ("e" + std::to_string(i))));
  }
  // The daemon's writes: every paused request stores the switch once.
  std::vector<std::thread> senders;
  for (auto& c : clients) {
    senders.emplace_back([&c] {
      for (int k = 0; k < kAdmissionsEach; ++k) {
        ctl::SetAdmission s;
        s.mode = ctl::Admission::paused;
        s.reason = "race " + std::to_string(k);
        EXPECT_TRUE(c.send(s));
        EXPECT_TRUE(c.find<ctl::AdmissionChanged>());
      }
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < kVerbs; ++i) {
    const int status = wait_exit(pids[static_cast<std::size_t>(i)]);
    // A resume whose write another pause followed (a client's, or one at the machine) is told
    // so: the daemon still refuses work. (A wait for the switch's lock may be told before.)
    const std::string err = "\n" + slurp(logs.path() / ("e" + std::to_string(i)));
    if (i % 3 == 0 && status == 70) {
      EXPECT_NE(err.find("\nmerovaned: the switch is on, but the daemon still refuses work: "),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(status, 0) << err;
    }
  }
  auto state = nlohmann::json::parse(slurp(home_.path() / "state.json"));
  EXPECT_EQ(state["epoch"].get<std::uint64_t>(), std::uint64_t{kVerbs + kClients * kAdmissionsEach});
}

std::string node_name() {
  struct utsname u {};
  ::uname(&u);
  return u.nodename;
}

TEST_F(SwitchWithDaemon, PauseNowStopsTheRunningJobs) {
  WireClient c = connect();
  start_two_sleepers(c);
  Stubs stubs;
  stubs.add("hostnamectl", "echo Test Box");
  auto r = verb(home_.path(), {"pause", "--now"}, {{"PATH", stubs.path_first()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "merovaned: off - this machine refuses new merovane work\n"
            "merovaned: running jobs told to stop (each ends without a verdict, never with a false "
            "pass or fail)\n");
  EXPECT_EQ(r.err, "");
  std::set<std::string> ended;
  for (int i = 0; i < 2; ++i) {
    auto exit = c.find<ctl::JobExit>();
    ASSERT_TRUE(exit) << daemon_->log();
    ended.insert(exit->job_id);
    EXPECT_NE(exit->quarantined.value_or("").find("stopped by hand at Test Box"),
              std::string::npos)
        << exit->quarantined.value_or("(none)");
  }
  EXPECT_EQ(ended, (std::set<std::string>{"s1", "s2"}));
  std::istringstream audit(slurp(home_.path() / "state" / "audit.log"));
  int stops = 0;
  for (std::string line; std::getline(audit, line);) {
    if (line.find("\"human-stop\"") == std::string::npos) continue;
    ++stops;
    EXPECT_NE(line.find("merovaned-pause@" + node_name()), std::string::npos) << line;
  }
  EXPECT_EQ(stops, 2);
}

TEST_F(SwitchWithDaemon, PauseNowWithNothingRunningSaysItStoppedNothing) {
  // The daemon answers, with no job running: nothing is told to stop, and the verb says so.
  WireClient c = connect();
  Stubs stubs;
  stubs.add("hostnamectl", "echo Test Box");
  auto r = verb(home_.path(), {"pause", "--now"}, {{"PATH", stubs.path_first()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "merovaned: off - this machine refuses new merovane work\n"
            "merovaned: no job was running - nothing to stop\n");
  EXPECT_EQ(r.err, "");
}

TEST(SwitchOnAFullHome, APauseNowThatDidNotLandSaysTheJobsWereStoppedAnyway) {
  // The home's file system has no room for one more file: the switch cannot be saved and the
  // exit status says so; the running jobs are stopped as --now asks, and the verb says that the
  // pause itself did not land.
  Subreaper adopt;
  TempDir home;
  // Room to spare for the disk gate, but few files.
  ASSERT_EQ(::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=30g,nr_inodes=400,mode=0700"),
            0);
  const std::shared_ptr<void> unmount(nullptr,
                                      [&](void*) { ::umount2(home.path().c_str(), MNT_DETACH); });
  const fs::path filler = home.path() / "filler";
  {
    Daemon d(home.path(), Env{{"MEROVANE_EXIT_GRACE_S", "1"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    for (const char* id : {"s1", "s2"}) {
      ASSERT_TRUE(c.send(sleeper(id)));
      ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
    }
    fs::create_directory(filler);
    for (int i = 0;; ++i) {
      const int fd = ::open((filler / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                            0600);
      if (fd < 0) break;
      ::close(fd);
    }
    Stubs stubs;
    stubs.add("hostnamectl", "echo Test Box");
    auto r = verb(home.path(), {"pause", "--now"}, {{"PATH", stubs.path_first()}});
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_EQ(r.out, "merovaned: running jobs told to stop (each ends without a verdict, never "
                     "with a false pass or fail)\n") << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("merovaned pause: the running jobs were told to stop anyway (--now), "
                         "but the pause did not land - new jobs are still accepted\n"),
              std::string::npos)
        << r.err;
    fs::remove_all(filler);
  }
}

TEST(SwitchOnAFullHome, StatusSaysWhatLiftsAClientsDrainWhenResumeCannotWriteTheSwitch) {
  TempDir home;
  // Room to spare for the disk gate, but few files.
  ASSERT_EQ(::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=30g,nr_inodes=400,mode=0700"),
            0);
  const std::shared_ptr<void> unmount(nullptr,
                                      [&](void*) { ::umount2(home.path().c_str(), MNT_DETACH); });
  const fs::path filler = home.path() / "filler";
  Daemon d(home.path(), Env{{"MEROVANE_EXIT_GRACE_S", "1"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  ctl::SetAdmission drain;
  drain.mode = ctl::Admission::drain;
  drain.reason = "update";
  ASSERT_TRUE(c.send(drain));
  ASSERT_TRUE(c.find<ctl::AdmissionChanged>()) << d.log();
  EXPECT_NE(verb(home.path(), {"status"}).out.find("`merovaned resume` lifts it"),
            std::string::npos);
  fs::create_directory(filler);
  for (int i = 0;; ++i) {
    const int fd =
        ::open((filler / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) break;
    ::close(fd);
  }
  // What status says lifts the drain does: on a full home resume cannot write the switch (nor
  // could the client's own open take its lock); once there is room it lifts the drain.
  RunResult r = verb(home.path(), {"status"});
  EXPECT_NE(r.out.find("(drained by tester@elsewhere - the home is full: free some room, then "
                       "`merovaned resume` lifts it)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(verb(home.path(), {"resume"}).status, 70);
  fs::remove_all(filler);
  r = verb(home.path(), {"resume"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = verb(home.path(), {"status"});
  EXPECT_NE(r.out.find("daemon: serving v"), std::string::npos) << r.out;
}

TEST(SwitchStatus, ADrainSaysSoAtOnceAndACleanStopIsNotServing) {
  Subreaper subreaper;
  TempDir home;
  // No status tick of its own during the test: only the drain and the exit write the snapshot.
  Daemon d(home.path(),
           Env{{"MEROVANE_EXIT_GRACE_S", "60"}, {"MEROVANE_STATUS_PERIOD_MS", "600000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path go = home.path() / "go";
  WireClient c = connect_ready(d);
  ASSERT_TRUE(c.send(shell_job(
      "slow", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done")));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  RunResult r;
  EXPECT_TRUE(eventually([&] {
    r = verb(home.path(), {"status"});
    return r.out.find("daemon: draining v") != std::string::npos;
  })) << r.out << d.log();
  EXPECT_NE(r.out.find("(restarting: draining running jobs); 1 job(s) running; "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, kPresenceWords)) << r.out;
  // The machines' line tells the same drain as the human one.
  r = verb(home.path(), {"status", "--porcelain"});
  EXPECT_TRUE(r.out.ends_with(" daemon=draining drain=off drained_by=- paused_by=- snapshot_age=-\n"))
      << r.out;
  // A resume cannot open a daemon on its way out, and says so rather than that work is
  // accepted again.
  r = verb(home.path(), {"resume"});
  EXPECT_EQ(r.status, 70) << r.out << r.err;
  EXPECT_EQ(r.out, "") << r.err;
  EXPECT_EQ(r.err,
            "merovaned: the switch is on, but the daemon still refuses work: worker is restarting "
            "(drain): finishing running jobs, accepting none\n");
  ASSERT_TRUE(c.send(shell_job("after-resume", "true")));
  auto refused = c.find<ctl::JobRejected>();
  ASSERT_TRUE(refused) << d.log();
  EXPECT_NE(refused->reason.find("worker is restarting (drain)"), std::string::npos)
      << refused->reason;
  write_text(go, "");
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  // Its log ends saying that it stopped, and when.
  EXPECT_NE(d.log().find("stopped: nothing was left running after_ms="), std::string::npos)
      << d.log();
  // Said at once, not half a minute later when the snapshot has aged.
  EXPECT_NE(verb(home.path(), {"status"}).out.find("daemon: NOT serving (stopped) - "),
            std::string::npos);
  EXPECT_TRUE(
      verb(home.path(), {"status", "--porcelain"}).out.ends_with(" daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"));
}

// A running daemon is asked: what status says is the daemon's state at that moment, not the
// snapshot it wrote before the job started.
TEST(SwitchStatus, ItTellsTheDaemonsStateAtThisMomentNotItsLastSnapshot) {
  Subreaper subreaper;
  TempDir home;
  // One snapshot at the start, none after: the file stays as the daemon began.
  Daemon d(home.path(),
           Env{{"MEROVANE_EXIT_GRACE_S", "1"}, {"MEROVANE_STATUS_PERIOD_MS", "600000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  ASSERT_TRUE(c.send(shell_job("held", "sleep 300")));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
  RunResult r = verb(home.path(), {"status", "--porcelain"});
  EXPECT_NE(r.out.find(" jobs=1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" daemon=serving "), std::string::npos) << r.out;
  r = verb(home.path(), {"status"});
  EXPECT_NE(r.out.find("daemon: serving v"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; 1 job(s) running; "), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, kPresenceWords)) << r.out;
  EXPECT_EQ(r.out.find("snapshot"), std::string::npos) << r.out;

  // A client's drain is named as soon as the daemon took it.
  ctl::SetAdmission drain;
  drain.mode = ctl::Admission::drain;
  drain.reason = "update";
  ASSERT_TRUE(c.send(drain));
  ASSERT_TRUE(c.find<ctl::AdmissionChanged>()) << d.log();
  r = verb(home.path(), {"status"});
  EXPECT_NE(r.out.find("daemon: refusing new jobs v"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("drained by "), std::string::npos) << r.out;
}

// A daemon that holds its lock but does not answer (stopped here) runs and is not reached: both
// forms say so, never that it serves, and give its snapshot's age.
TEST(SwitchStatus, ADaemonThatDoesNotAnswerIsToldAsNotReachedWithItsSnapshotsAge) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(eventually([&] {
    const std::string snapshot = slurp(home.path() / "worker_runtime.json");
    return snapshot.find("\"claimable\":true") != std::string::npos &&
           snapshot.find("\"daemon\":\"serving\"") != std::string::npos;
  }, std::chrono::seconds(30))) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
  struct Continue {
    pid_t pid;
    ~Continue() { ::kill(pid, SIGCONT); }
  } resume{d.pid()};
  const RunResult r = verb(home.path(), {"status"});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.out.find(fmt::format("daemon: running, but cannot be reached - the daemon (pid {}) "
                                   "is stopped (SIGSTOP or Ctrl-Z) - `kill -CONT {}` lets it go "
                                   "on\n(its last snapshot, of ",
                                   d.pid(), d.pid())),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("serving"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(" s ago, said 0 job(s) running)\n")) << r.out;
  // The machines' line gives the age too: of the same file, asked a little later.
  const std::string said = r.out.substr(r.out.rfind("snapshot, of ") + 13);
  const std::string age = said.substr(0, said.find(' '));
  const RunResult line = verb(home.path(), {"status", "--porcelain"});
  EXPECT_EQ(line.status, 70);
  EXPECT_NE(line.out.find(" daemon=unreachable "), std::string::npos) << line.out;
  std::string told = line.out.substr(line.out.rfind(" snapshot_age=") + 14);
  ASSERT_TRUE(told.ends_with("\n")) << line.out;
  told.pop_back();
  ASSERT_FALSE(told.empty()) << line.out;
  ASSERT_EQ(told.find_first_not_of("0123456789"), std::string::npos) << line.out;
  EXPECT_GE(std::stoul(told), std::stoul(age)) << line.out << " after " << r.out;
}

TEST(SwitchStatus, AKilledDaemonIsNotServingAtOnceAndTheRemedyFitsHowItWasStarted) {
  // The service serves the home HOME gives; a daemon on any other MEROVANE_HOME was started by
  // hand, and the service's restart would not bring it back.
  struct Case {
    const char* name;
    bool service_home;
  };
  for (const Case& c : {Case{"started by hand on a home of its own", false},
                        Case{"on the home the service serves", true}}) {
    SCOPED_TRACE(c.name);
    Subreaper subreaper;
    TempDir tmp;
    const fs::path home = c.service_home ? tmp.path() / ".merovane" : tmp.path() / "h";
    Env env;
    if (c.service_home) env["HOME"] = tmp.path().string();
    Daemon d(home);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    RunResult r;
    ASSERT_TRUE(eventually([&] {
      r = verb(home, {"status", "--porcelain"}, env);
      return r.out.ends_with(" daemon=serving drain=off drained_by=- paused_by=- snapshot_age=-\n");
    })) << r.out << d.log();
    d.end(true);
    // Its last snapshot is a fraction of a second old and says serving; the lock says otherwise.
    r = verb(home, {"status", "--porcelain"}, env);
    EXPECT_TRUE(r.out.ends_with(" daemon=stale-or-down drain=- drained_by=- paused_by=- snapshot_age=-\n"))
        << r.out;
    r = verb(home, {"status"}, env);
    const std::string remedy =
        c.service_home ? "systemctl --user restart merovane-worker.service"
                       : "start it again: MEROVANE_HOME=" + home.string() + " merovaned serve";
    EXPECT_NE(r.out.find("daemon: NOT serving (not running) - " + remedy + "\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(SwitchStatus, SignalsThatRefuseWorkAreToldWithTheirReasons) {
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_SIM_SIGNALS", "cpu=3"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  RunResult r;
  EXPECT_TRUE(eventually([&] {
    r = verb(home.path(), {"status"});
    return r.out.find("cpu contention level 3") != std::string::npos;
  })) << r.out << d.log();
  EXPECT_NE(r.out.find("daemon: refusing new jobs v"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(cpu contention level 3 - the box is saturated, not claiming"),
            std::string::npos)
      << r.out;
}

TEST(StopAllClient, NoDaemonListening) {
  TempDir home;
  auto r = verb(home.path(), {"pause", "--now"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "merovaned: off - this machine refuses new merovane work\n"
            "merovaned: daemon not serving - nothing was running\n");
  EXPECT_EQ(r.err, "");
}

/// A socket where the daemon's would be, answering the way each test wants.
class FakeDaemonSocket {
 public:
  explicit FakeDaemonSocket(const fs::path& home) {
    fs::create_directories(home / "run");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (home / "run" / "merovaned.sock").c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_fd_, 4) == 0;
  }
  ~FakeDaemonSocket() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_fd_);
  }
  bool ok() const { return ok_; }

  bool accept(int limit_ms = 20000) {
    struct pollfd p {listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return false;
    conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  /// The next control message; none at the end of the stream or after `limit_ms`.
  std::optional<ctl::Control> recv(int limit_ms = 20000) {
    while (true) {
      auto frame = decoder_.next_frame();
      if (!frame) return std::nullopt;
      if (*frame) {
        auto msg = ctl::read_control((*frame)->payload);
        if (!msg) return std::nullopt;
        return std::move(*msg);
      }
      struct pollfd p {conn_, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) != 1) return std::nullopt;
      std::uint8_t buf[4096];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      if (!decoder_.push(std::span<const std::uint8_t>(buf, static_cast<size_t>(n)))) return std::nullopt;
    }
  }
  bool send(const ctl::Control& message) {
    std::vector<std::uint8_t> frame;
    auto payload = ctl::write_control(message);
    if (!proto::frame::encode(0, payload, frame)) return false;
    // A client that refused what it was sent may be gone already: no SIGPIPE for the test.
    return ::send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
  bool ok_ = false;
  proto::frame::FrameDecoder decoder_;
};

TEST(StopAllClient, HelloAndWhatFollowsEachAnswer) {
  enum class Answer { kError, kWelcomeTooNew, kWelcome, kSilence };
  struct Case {
    const char* name;
    Answer answer;
    bool stop_sent;
    std::string out_tail;
    std::string err;
  };
  const std::string not_delivered = "merovaned pause: stop not delivered - running jobs go on\n";
  const Case cases[] = {
      {"error", Answer::kError, false, "", not_delivered},
      {"welcome 2..3", Answer::kWelcomeTooNew, false, "", not_delivered},
      {"welcome 1..1", Answer::kWelcome, true,
       "merovaned: running jobs told to stop (each ends without a verdict, never with a false pass "
       "or fail)\n", ""},
      {"silence", Answer::kSilence, false, "", not_delivered},
  };
  Stubs stubs;
  stubs.add("hostnamectl", "echo Test Box");
  for (const auto& c : cases) {
    TempDir home;
    FakeDaemonSocket daemon(home.path());
    ASSERT_TRUE(daemon.ok());
    TempDir logs;
    // Silence is waited out for a short handshake limit; the others answer long before theirs.
    const std::optional<std::string> handshake_ms =
        c.answer == Answer::kSilence ? std::optional<std::string>("400") : std::nullopt;
    pid_t pid = spawn({MEROVANED_PATH, "pause", "--now"},
                      make_env({{"MEROVANE_HOME", home.path().string()},
                                {"MEROVANE_STOP_ALL_HANDSHAKE_MS", handshake_ms},
                                {"PATH", stubs.path_first()}}),
                      logs.path() / "out", logs.path() / "err");
    ASSERT_TRUE(daemon.accept()) << c.name;
    auto first = daemon.recv();
    ASSERT_TRUE(first) << c.name;
    auto* hello = std::get_if<ctl::Hello>(&*first);
    ASSERT_NE(hello, nullptr) << c.name;
    EXPECT_EQ(hello->client_id, "merovaned-pause@" + node_name());
    EXPECT_EQ(hello->client_version, "0.3.10");
    EXPECT_EQ(hello->proto, (ctl::ProtoRange{1, 1}));
    EXPECT_FALSE(hello->resume_token);
    EXPECT_FALSE(hello->air_id);
    switch (c.answer) {
      case Answer::kError: {
        ctl::Error e;
        e.code = proto::error::MachineCode::internal;
        e.message = "not now";
        ASSERT_TRUE(daemon.send(e));
        break;
      }
      case Answer::kWelcomeTooNew:
      case Answer::kWelcome: {
        ctl::Welcome w;
        w.worker_id = "fake";
        w.proto = c.answer == Answer::kWelcome ? ctl::ProtoRange{1, 1} : ctl::ProtoRange{2, 3};
        ASSERT_TRUE(daemon.send(w));
        // As a daemon does: its first heartbeat at once, counting what runs.
        ctl::Heartbeat hb;
        hb.seq = 1;
        hb.jobs_running = 2;
        // A client that refuses the welcome's range may have closed before it comes.
        const bool sent = daemon.send(hb);
        if (c.answer == Answer::kWelcome) {
          ASSERT_TRUE(sent) << c.name;
        }
        break;
      }
      case Answer::kSilence:
        break;
    }
    // The client ends by itself: within the handshake limit and a second when nothing answers.
    const auto limit = c.answer == Answer::kSilence ? std::chrono::seconds(11) : std::chrono::seconds(20);
    const int status = wait_exit(pid, limit);
    if (status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << c.name;
    std::vector<ctl::Control> after;
    while (auto m = daemon.recv(2000)) after.push_back(std::move(*m));
    std::vector<ctl::JobStopAll> stops;
    for (auto& m : after) {
      if (auto* s = std::get_if<ctl::JobStopAll>(&m)) stops.push_back(*s);
    }
    if (c.stop_sent) {
      ASSERT_EQ(stops.size(), 1u) << c.name;
      EXPECT_EQ(stops[0].reason, "stopped by hand at Test Box");
    } else {
      EXPECT_TRUE(stops.empty()) << c.name;
    }
    EXPECT_EQ(slurp(logs.path() / "out"),
              "merovaned: off - this machine refuses new merovane work\n" + c.out_tail)
        << c.name;
    EXPECT_EQ(slurp(logs.path() / "err"), c.err) << c.name;
  }
}

TEST(ResumeClient, TellsOnlyWhatTheDaemonAnswered) {
  enum class Answer { kNoDaemon, kOpened, kRefused, kSilentAfterWelcome, kHelloRefused };
  struct Case {
    const char* name;
    Answer answer;
    int status;
    std::string out;
    std::string err;
  };
  const std::string no_answer =
      "merovaned: the switch is on, but the daemon did not answer - a drain it holds may still "
      "refuse work (`merovaned status` tells)\n";
  const Case cases[] = {
      {"no daemon", Answer::kNoDaemon, 0, "merovaned: accepting work again\n", ""},
      {"opened", Answer::kOpened, 0, "merovaned: accepting work again\n", ""},
      {"refused", Answer::kRefused, 70, "",
       "merovaned: the switch is on, but the daemon still refuses work: this was set by member "
       "bob\\u{202e} - it lifts from their machine\n"},
      {"silent after the welcome", Answer::kSilentAfterWelcome, 70, "", no_answer},
      {"hello refused", Answer::kHelloRefused, 70, "", no_answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::optional<FakeDaemonSocket> daemon;
    if (c.answer != Answer::kNoDaemon) {
      daemon.emplace(home.path());
      ASSERT_TRUE(daemon->ok());
    }
    TempDir logs;
    pid_t pid = spawn({MEROVANED_PATH, "resume"},
                      make_env({{"MEROVANE_HOME", home.path().string()},
                                {"MEROVANE_STOP_ALL_HANDSHAKE_MS", "1500"}}),
                      logs.path() / "out", logs.path() / "err");
    std::optional<ctl::SetAdmission> asked;
    if (daemon) {
      ASSERT_TRUE(daemon->accept());
      auto first = daemon->recv();
      ASSERT_TRUE(first);
      auto* hello = std::get_if<ctl::Hello>(&*first);
      ASSERT_NE(hello, nullptr);
      EXPECT_EQ(hello->client_id, "merovaned-resume@" + node_name());
      if (c.answer == Answer::kHelloRefused) {
        ctl::Error e;
        e.code = proto::error::MachineCode::internal;
        e.message = "not now";
        ASSERT_TRUE(daemon->send(e));
      } else {
        ctl::Welcome w;
        w.worker_id = "fake";
        w.proto = ctl::ProtoRange{1, 1};
        ASSERT_TRUE(daemon->send(w));
        auto request = daemon->recv();
        ASSERT_TRUE(request);
        ASSERT_TRUE(std::holds_alternative<ctl::SetAdmission>(*request));
        asked = std::get<ctl::SetAdmission>(*request);
        if (c.answer == Answer::kOpened) {
          ctl::AdmissionChanged changed;
          changed.mode = ctl::Admission::open;
          changed.reason = asked->reason;
          changed.source = hello->client_id;
          ASSERT_TRUE(daemon->send(changed));
        } else if (c.answer == Answer::kRefused) {
          ctl::Error e;
          e.code = proto::error::MachineCode::admission_paused;
          e.message = "this was set by member bob\u202e - it lifts from their machine";
          ASSERT_TRUE(daemon->send(e));
        }
      }
    }
    const int status = wait_exit(pid, std::chrono::seconds(20));
    if (status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(slurp(logs.path() / "out"), c.out);
    EXPECT_EQ(slurp(logs.path() / "err"), c.err);
    if (asked) {
      EXPECT_EQ(asked->mode, ctl::Admission::open);
      EXPECT_EQ(asked->reason, "resumed at the machine");
    }
    // The switch is written before the daemon is asked, whatever it answers.
    EXPECT_NE(slurp(home.path() / "state.json").find("\"reason\": \"resumed at the machine\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace merovane::testing
