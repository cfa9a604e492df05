// The installed coordinator under a stand-in service manager that restarts it when it exits: a
// file of another build renamed over its executable makes it exit 0 within one round, and the
// manager then runs the new file, which answers on the socket. Left alone, or replaced by the
// same build, it keeps running round after round.
//
// Rounds are counted, not timed: the roster holds one worker on another build that always
// answers busy, so every round of a coordinator runs the `merovane` client beside it exactly
// once, after its version check; the client logs which coordinator asked.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/build.h"
#include "tests/support/eventually.h"
#include "tests/support/line_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unix_socket.h"

namespace merovane::coord::restart_testing {
namespace {

using merovane::testing::eventually;
using merovane::testing::slurp;
using merovane::testing::write_script;
using merovane::testing::write_text;
namespace fs = std::filesystem;

constexpr const char* kServiceUnit = "com.tarmund.merovane.coordinator.service";
constexpr std::string_view kSteppingAside =
    "a newer mirror is installed on this machine - stepping aside so it takes over";
constexpr std::chrono::seconds kRoundsLimit{60};

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class RestartUnderManagerTest : public ::testing::Test {
 protected:
  RestartUnderManagerTest() {
    fs::create_directories(tmp_ / "bin");
    fs::create_symlink(FAKE_SYSTEMCTL_PATH, tmp_ / "bin/systemctl");
    fs::create_directories(tmp_ / "app");
    fs::copy_file(COORDINATOR_PATH, exe());
    write_script(tmp_ / "app/merovane",
                 "echo \"$PPID $*\" >> " + quoted(tmp_ / "updates.log") + "\nexit 75\n");
    write_text(tmp_ / "peer/peer.mode", "beat\n");
    write_text(tmp_ / "m/workers.toml", "schema = 1\n[[worker]]\nid = \"w1\"\ntransport = \"exec\"\n"
                                        "merovaned = \"" COORD_PEER_PATH "\"\nhome = \"" +
                                            (tmp_ / "peer").string() + "\"\n");
  }
  ~RestartUnderManagerTest() override {
    const pid_t sup = read_pid(state("sup"));
    merovane::testing::run({FAKE_SYSTEMCTL_PATH, "--user", "stop", kServiceUnit}, env());
    if (sup > 0) merovane::testing::wait_gone(sup, std::chrono::seconds(20));
    // The coordinators' links and clients were orphaned to this process: wait for them all.
    eventually([] {
      for (;;) {
        const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r > 0) continue;
        return r < 0 && errno == ECHILD;
      }
    });
  }

  merovane::testing::EnvOverrides env() const {
    return {{"HOME", (tmp_ / "h").string()},
            {"MEROVANE_HOME", (tmp_ / "m").string()},
            {"XDG_CONFIG_HOME", (tmp_ / "cfg").string()},
            {"FAKE_SYSTEMCTL_DIR", (tmp_ / "sc").string()},
            {"FAKE_SYSTEMCTL_RESTART_MS", "100"},
            {"MEROVANE_COORD_TEST_TIMING", "fast"},
            {"MEROVANE_COORD_ROLLOUT_ROUND_MS", "300"},
            {"NO_COLOR", "1"},
            {"PATH", (tmp_ / "bin").string() + ":/usr/bin:/bin"}};
  }
  fs::path exe() const { return tmp_ / "app/merovane-coordinator"; }
  fs::path state(const std::string& suffix) const {
    return tmp_ / "sc" / (std::string(kServiceUnit) + "." + suffix);
  }
  static pid_t read_pid(const fs::path& p) {
    std::ifstream in(p);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  /// The coordinator the manager runs now.
  pid_t service_pid() const { return read_pid(state("child")); }
  /// The exit statuses the manager saw, one a line.
  std::string exits() const { return slurp(state("exits")); }
  /// What the coordinator wrote, as the journal keeps it.
  std::string log() const { return slurp(state("journal")); }

  /// Rounds that coordinator `pid` finished: its runs of the client beside it.
  int rounds_of(pid_t pid) const {
    std::istringstream lines(slurp(tmp_ / "updates.log"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += line == std::to_string(pid) + " update -- w1";
    }
    return n;
  }

  /// Installs the copy in app/ and returns the pid the manager started.
  pid_t install() {
    auto r = merovane::testing::run({exe().string(), "install"}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "mirror installed: com.tarmund.merovane.coordinator (serving on the coordinator "
              "socket)\n");
    return service_pid();
  }

  /// The pid of the process listening on the coordinator socket, when a frame line comes from
  /// it naming `build`.
  std::optional<pid_t> answering(const std::string& build) const {
    merovane::testing::LineClient c(merovane::testing::connect_unix(tmp_ / "m/run/coord.sock"));
    if (c.fd() < 0) return std::nullopt;
    auto line = c.read_line(std::chrono::seconds(5));
    if (!line || line->find("\"mirror_build\":\"" + build + "\"") == std::string::npos) {
      return std::nullopt;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.pid;
  }

  merovane::testing::Subreaper reaper_;
  merovane::testing::TempDir tmp_;
};

TEST_F(RestartUnderManagerTest, LeftAloneOrGivenTheSameBuildItNeverStepsAside) {
  const pid_t pid = install();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return rounds_of(pid) >= 3; }, kRoundsLimit)) << log();

  // A reinstall of the same build: the running file is gone from the path, the build is not new.
  fs::copy_file(COORDINATOR_PATH, tmp_ / "app/fresh");
  fs::rename(tmp_ / "app/fresh", exe());
  const int before = rounds_of(pid);
  ASSERT_TRUE(eventually([&] { return rounds_of(pid) >= before + 2; }, kRoundsLimit)) << log();

  EXPECT_EQ(service_pid(), pid);
  EXPECT_EQ(exits(), "");
  EXPECT_EQ(log().find(kSteppingAside), std::string::npos) << log();
}

TEST_F(RestartUnderManagerTest, AnotherBuildRenamedOverItTakesOverWithinOneRound) {
  const std::string build(core::build::build_id_static());
  const pid_t old = install();
  ASSERT_GT(old, 0);
  ASSERT_TRUE(eventually([&] { return rounds_of(old) >= 1; }, kRoundsLimit)) << log();

  // The other build: it names itself when asked, and serves through a coordinator of its own
  // elsewhere, whose file reports the build that process runs.
  fs::create_directories(tmp_ / "next");
  fs::copy_file(COORDINATOR_PATH, tmp_ / "next/merovane-coordinator");
  fs::create_symlink(tmp_ / "app/merovane", tmp_ / "next/merovane");
  write_script(tmp_ / "app/other",
               "if [ \"$1\" = --version ]; then echo 'merovane-coordinator 9.9.9+feed'; exit 0; fi\n"
               "echo \"$$ $*\" >> " + quoted(tmp_ / "other.starts") + "\n"
               "exec " + quoted(tmp_ / "next/merovane-coordinator") + " \"$@\"\n");
  const int before = rounds_of(old);
  fs::rename(tmp_ / "app/other", exe());

  // It exits 0, having finished at most the round that was under way.
  ASSERT_TRUE(eventually([&] { return exits() == "0\n"; }, kRoundsLimit)) << exits() << log();
  EXPECT_LE(rounds_of(old), before + 1);
  const std::string text = log();
  const auto at = text.find(kSteppingAside);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(kSteppingAside, at + 1), std::string::npos) << text;
  EXPECT_NE(text.substr(at, text.find('\n', at) - at).find(build), std::string::npos) << text;

  // The manager ran the new file, and its process is the one answering on the socket.
  ASSERT_TRUE(eventually([&] { return !slurp(tmp_ / "other.starts").empty(); })) << log();
  const pid_t fresh = read_pid(tmp_ / "other.starts");
  EXPECT_EQ(slurp(tmp_ / "other.starts"), std::to_string(fresh) + " serve\n");
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(eventually([&] { return service_pid() == fresh; }));
  EXPECT_TRUE(eventually([&] { return answering(build) == fresh; })) << log();

  // Its own file reports its own build: it stays through its rounds.
  ASSERT_TRUE(eventually([&] { return rounds_of(fresh) >= 2; }, kRoundsLimit)) << log();
  EXPECT_EQ(exits(), "0\n");
  EXPECT_EQ(service_pid(), fresh);
}

}  // namespace
}  // namespace merovane::coord::restart_testing
