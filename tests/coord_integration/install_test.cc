// `merovane-coordinator install` and `uninstall` under a stand-in `systemctl --user` that runs
// the unit's command and restarts it when it exits: the texts, what is (and is not) asked of the
// service manager, and that the installed coordinator answers on its socket.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/build.h"
#include "tests/support/line_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::coord {
namespace {

using merovane::testing::EnvOverrides;
using merovane::testing::eventually;
using merovane::testing::run;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kUnit = "com.tarmund.merovane.coordinator.service";
const std::string kInstalled =
    "mirror installed: com.tarmund.merovane.coordinator (serving on the coordinator socket)\n";
const std::string kCurrent =
    "mirror already installed and current: com.tarmund.merovane.coordinator\n";

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    // The stand-in's supervisor is orphaned by `systemctl start`; we reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::create_directories(tmp_ / "bin");
    fs::create_symlink(FAKE_SYSTEMCTL_PATH, tmp_ / "bin/systemctl");
  }
  ~InstallTest() override {
    pid_t sup = supervisor();
    run({FAKE_SYSTEMCTL_PATH, "--user", "stop", kUnit}, env());
    if (sup > 0) eventually([&] { return ::waitpid(sup, nullptr, WNOHANG) != 0; });
  }
  EnvOverrides env() const {
    return {{"HOME", (tmp_ / "h").string()},
            {"MEROVANE_HOME", (tmp_ / "m").string()},
            {"XDG_CONFIG_HOME", (tmp_ / "cfg").string()},
            {"FAKE_SYSTEMCTL_DIR", (tmp_ / "sc").string()},
            {"FAKE_SYSTEMCTL_RESTART_MS", "100"},
            {"MEROVANE_COORD_TEST_TIMING", "fast"},
            {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}};
  }
  merovane::testing::RunResult install(const std::string& program = COORDINATOR_PATH,
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return run({program, "install"}, env(), "/dev/null", limit);
  }
  std::vector<std::string> calls() const {
    std::ifstream in(tmp_ / "sc/calls.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static int count(const std::vector<std::string>& lines, const std::string& what) {
    int n = 0;
    for (const auto& l : lines) n += l == what;
    return n;
  }
  pid_t supervisor() const {
    std::ifstream in(tmp_ / "sc" / (std::string(kUnit) + ".sup"));
    pid_t p = 0;
    in >> p;
    return p;
  }
  pid_t service_pid() const {
    std::ifstream in(tmp_ / "sc" / (std::string(kUnit) + ".child"));
    pid_t p = 0;
    in >> p;
    return p;
  }
  fs::path unit_path() const { return tmp_ / "cfg/systemd/user" / kUnit; }
  /// What the stand-in saw and the services wrote, for a failure's message: an install that
  /// found no answer is told apart from a service that did not start or ended.
  std::string trace() const {
    std::string out;
    for (const char* name : {"calls.log", ".exits", ".journal"}) {
      const std::string file = name[0] == '.' ? std::string(kUnit) + name : name;
      out += "--- " + file + ":\n" + merovane::testing::slurp(tmp_ / "sc" / file);
    }
    return out;
  }
  /// Whether a coordinator answers on the home's socket with its build.
  bool answers() const {
    merovane::testing::LineClient c(merovane::testing::connect_unix(tmp_ / "m/run/coord.sock"));
    if (c.fd() < 0) return false;
    auto line = c.read_line(std::chrono::seconds(5));
    return line && line->find("\"mirror_build\":\"") != std::string::npos;
  }

  TempDir tmp_;
};

TEST_F(InstallTest, InstallAgainMovedAndRestarted) {
  auto first = install();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, kInstalled) << trace();
  auto unit = merovane::testing::slurp(unit_path());
  EXPECT_NE(unit.find(std::string("ExecStart=\"") + COORDINATOR_PATH + "\" serve\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\nRestartSec=10\n"), std::string::npos) << unit;
  // It starts only while its program is there, and its output goes to the journal as the
  // packaged unit's does: nothing is made under a Mac folder in a Linux home.
  EXPECT_NE(unit.find(std::string("\nConditionFileIsExecutable=") + COORDINATOR_PATH + "\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("StandardOutput="), std::string::npos) << unit;
  EXPECT_EQ(unit.find("StandardError="), std::string::npos) << unit;
  EXPECT_FALSE(fs::exists(tmp_ / "h/Library")) << "a Mac folder in a Linux home";
  EXPECT_TRUE(eventually([&] {
    return merovane::testing::slurp(tmp_ / "sc" / (std::string(kUnit) + ".journal"))
               .find("mirror listening") != std::string::npos;
  })) << "the coordinator's output reaches the journal";
  auto c = calls();
  EXPECT_EQ(count(c, std::string("--user stop ") + kUnit), 1);
  EXPECT_EQ(count(c, "--user daemon-reload"), 1);
  EXPECT_EQ(count(c, std::string("--user start ") + kUnit), 1);

  // Again: nothing to do, and the service manager is asked nothing but whether it runs.
  auto again = install();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kCurrent);
  auto c2 = calls();
  EXPECT_EQ(count(c2, std::string("--user stop ") + kUnit), 1);
  EXPECT_EQ(count(c2, std::string("--user start ") + kUnit), 1);
  EXPECT_EQ(merovane::testing::slurp(unit_path()), unit);

  // The service ends: the manager starts it again and it answers.
  pid_t old = service_pid();
  ASSERT_GT(old, 0);
  ::kill(old, SIGTERM);
  EXPECT_TRUE(eventually([&] { return service_pid() != old && service_pid() > 0; }));
  // Once the restarted service answers, install finds it current and starts nothing.
  ASSERT_TRUE(eventually([&] { return answers(); }));
  auto restarted = install();
  EXPECT_EQ(restarted.out, kCurrent);
  const int starts = count(calls(), std::string("--user start ") + kUnit);
  EXPECT_EQ(starts, 1);

  // A moved executable rewrites the unit and reloads the service.
  fs::copy_file(COORDINATOR_PATH, tmp_ / "bin/merovane-coordinator");
  auto moved = install((tmp_ / "bin/merovane-coordinator").string());
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, kInstalled) << trace();
  const std::string moved_unit = merovane::testing::slurp(unit_path());
  EXPECT_NE(moved_unit.find("\nConditionFileIsExecutable=" +
                            (tmp_ / "bin/merovane-coordinator").string() + "\n"),
            std::string::npos)
      << moved_unit;
  EXPECT_NE(moved_unit.find("ExecStart=\"" + (tmp_ / "bin/merovane-coordinator").string() +
                            "\" serve\n"),
            std::string::npos)
      << moved_unit;
  EXPECT_EQ(count(calls(), std::string("--user start ") + kUnit), starts + 1);
}

TEST_F(InstallTest, AUnitLeftBehindStartsNothingOnceItsProgramIsGone) {
  // A package purge removes the program, and `uninstall` with it, but not the user's unit.
  const fs::path program = tmp_ / "app/merovane-coordinator";
  fs::create_directories(program.parent_path());
  fs::copy_file(COORDINATOR_PATH, program);
  auto r = install(program.string());
  ASSERT_EQ(r.status, 0) << r.err;
  const pid_t served = service_pid();
  ASSERT_GT(served, 0);
  fs::remove(program);

  // The service ends; the manager's restart finds no program and leaves the unit inactive
  // instead of failing to start it every RestartSec for ever.
  ::kill(served, SIGTERM);
  const fs::path skipped = tmp_ / "sc" / (std::string(kUnit) + ".skipped");
  const std::string line = "ConditionFileIsExecutable=" + program.string() + " was not met\n";
  EXPECT_TRUE(eventually([&] { return merovane::testing::slurp(skipped) == line; }))
      << merovane::testing::slurp(skipped);
  EXPECT_TRUE(eventually([&] {
    return run({FAKE_SYSTEMCTL_PATH, "--user", "is-active", kUnit}, env()).status == 3;
  }));
  EXPECT_EQ(merovane::testing::slurp(tmp_ / "sc" / (std::string(kUnit) + ".exits")).find("203"),
            std::string::npos);

  // The next login's start succeeds and starts nothing.
  EXPECT_EQ(run({FAKE_SYSTEMCTL_PATH, "--user", "start", kUnit}, env()).status, 0);
  EXPECT_EQ(merovane::testing::slurp(skipped), line + line);
  EXPECT_EQ(run({FAKE_SYSTEMCTL_PATH, "--user", "is-active", kUnit}, env()).status, 3);
}

/// Whether the service manager's calls are whole installs one after another: every stop is
/// followed by its reload, enable and start before another stop (status questions may come
/// anywhere), so no two installs ever interleaved their steps.
bool whole_runs_one_after_another(const std::vector<std::string>& calls) {
  const std::vector<std::string> steps = {std::string("--user stop ") + kUnit, "--user daemon-reload",
                                          std::string("--user enable ") + kUnit,
                                          std::string("--user start ") + kUnit};
  std::size_t next = 0;
  for (const auto& call : calls) {
    if (call.starts_with("--user is-active") || call == "--user show-environment") continue;
    if (call != steps[next]) return false;
    next = (next + 1) % steps.size();
  }
  return next == 0;
}

TEST_F(InstallTest, TwoInstallsAtOnceAreSerialised) {
  // The second install waits for the whole of the first, whose own waits (the old service's
  // stop, ten starts, 25 answers of up to 2 s each) can pass 20 s when the machine starves the
  // service it starts: each gets the two installs' bound, which a passing run never waits out.
  const auto both = std::chrono::seconds(120);
  auto a = std::async(std::launch::async, [&] { return install(COORDINATOR_PATH, both); });
  auto b = std::async(std::launch::async, [&] { return install(COORDINATOR_PATH, both); });
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  const auto c = calls();
  EXPECT_TRUE(whole_runs_one_after_another(c)) << trace();
  // The second waited for the first. When the first saw its coordinator answer, the second
  // found everything current. When the first's wait for an answer ran out (a coordinator that
  // a loaded machine has not yet let start; seen stuck in the dynamic loader for seconds), it
  // says so, and the second finds the service not answering and reloads it, as it must.
  const std::string kBootstrapped = "mirror installed: com.tarmund.merovane.coordinator "
                                    "(bootstrapped; not yet answering on the socket)\n";
  const std::set<std::string> said = {ra.out, rb.out};
  if (said.count(kCurrent)) {
    EXPECT_EQ(said, (std::set<std::string>{kInstalled, kCurrent})) << trace();
    EXPECT_EQ(count(c, std::string("--user start ") + kUnit), 1);
  } else {
    EXPECT_TRUE(said.count(kBootstrapped)) << ra.out << rb.out << trace();
    for (const auto& text : said) {
      EXPECT_TRUE(text == kInstalled || text == kBootstrapped) << text;
    }
    EXPECT_EQ(count(c, std::string("--user start ") + kUnit), 2);
  }
}

TEST_F(InstallTest, AFailingStartIsTriedTenTimes) {
  fs::create_directories(tmp_ / "sc");
  merovane::testing::write_text(tmp_ / "sc/fail-start", "");
  auto r = install();
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err, "merovane-coordinator install: systemctl start failed (see " +
                       unit_path().string() + ")\n");
  EXPECT_EQ(count(calls(), std::string("--user start ") + kUnit), 10);
}

// No user service manager in this session: said once, with what to do instead, and nothing is
// written or enabled for a manager that may come later.
TEST_F(InstallTest, WithoutAUserServiceManagerItSaysSoOnceAndChangesNothing) {
  fs::create_directories(tmp_ / "sc");
  merovane::testing::write_text(tmp_ / "sc/no-bus", "");
  auto r = install();
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "merovane-coordinator install: no user service manager answers in this session "
            "(systemctl --user cannot reach systemd's user instance) - nothing was installed. "
            "Run the mirror by hand instead: merovane-coordinator serve (in a terminal of its "
            "own, or from your session's autostart)\n");
  EXPECT_FALSE(fs::exists(unit_path()));
  // Not even the lock that serialises installs: the coordinator's home is left as it was.
  EXPECT_FALSE(fs::exists(tmp_ / "m")) << "install made the coordinator's home";
  for (const auto& call : calls()) {
    EXPECT_TRUE(call.starts_with("--user is-active") || call == "--user show-environment")
        << call;
  }
}

// Uninstall without a user service manager: systemctl's own complaints are not shown, what
// could not be done is said in words, and a unit file that is there stays, so that an uninstall
// where the manager answers can still disable what it enabled.
TEST_F(InstallTest, UninstallWithoutAUserServiceManagerSaysWhatItCouldNotDo) {
  fs::create_directories(tmp_ / "sc");
  merovane::testing::write_text(tmp_ / "sc/no-bus", "");
  struct Case {
    const char* what;
    bool unit_there;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"nothing installed", false, 0,
       "mirror not installed: com.tarmund.merovane.coordinator (no unit file at " +
           unit_path().string() + ", and no user service manager answers in this session)\n",
       ""},
      {"a unit written earlier", true, 70, "",
       "merovane-coordinator uninstall: no user service manager answers in this session "
       "(systemctl --user cannot reach systemd's user instance) - the mirror was not stopped or "
       "disabled, and " + unit_path().string() + " stays. Run merovane-coordinator uninstall "
       "again in a session where systemctl --user works\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unit_there) {
      fs::create_directories(unit_path().parent_path());
      merovane::testing::write_text(unit_path(), "[Unit]\n");
    }
    auto r = run({COORDINATOR_PATH, "uninstall"}, env());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(fs::exists(unit_path()), c.unit_there);
    for (const auto& call : calls()) EXPECT_EQ(call, "--user show-environment");
  }
}

TEST_F(InstallTest, UninstallAndHomeRefusals) {
  auto r = run({COORDINATOR_PATH, "uninstall"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mirror removed: com.tarmund.merovane.coordinator\n");
  EXPECT_EQ(count(calls(), std::string("--user disable --now ") + kUnit), 1);

  ASSERT_EQ(install().status, 0);
  r = run({COORDINATOR_PATH, "uninstall"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(unit_path()));
  EXPECT_TRUE(eventually([&] { return run({FAKE_SYSTEMCTL_PATH, "--user", "is-active", kUnit}, env()).status == 3; }));

  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("rel/home")}) {
    auto e = env();
    e["HOME"] = home;
    e.erase("XDG_CONFIG_HOME");
    e["XDG_CONFIG_HOME"] = std::nullopt;
    auto bad = run({COORDINATOR_PATH, "install"}, e);
    EXPECT_EQ(bad.status, 70);
    EXPECT_EQ(bad.err, "merovane-coordinator install: HOME is not set or not absolute\n");
  }
  EXPECT_FALSE(fs::exists("/.config/systemd/user/" + std::string(kUnit)));
  EXPECT_FALSE(fs::exists("/Library/Logs/Merovane"));
}

}  // namespace
}  // namespace merovane::coord
