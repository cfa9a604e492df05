// The lock files of the run directory when something else stands at their names: a FIFO, a link
// (to itself, or to a file that does not exist yet), a directory. A job runs as the daemon's
// user and can leave any of them there. Nothing ever waits on one and nothing is made through a
// link: serve, the verbs and a running daemon's set_admission each end at once with an error that
// names the lock file.
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// Long enough for a loaded machine to start a program; a lock that is waited on never ends.
constexpr auto kLockDeadline = 10s;

enum class LockPlant { fifo, link_loop, link_to_elsewhere, directory };

struct LockPlantCase {
  const char* name;
  LockPlant plant;
  /// How the refusal describes what stands there.
  const char* reason;
};

const LockPlantCase kLockPlants[] = {
    {"Fifo", LockPlant::fifo, "a FIFO, not a regular file"},
    {"LinkLoop", LockPlant::link_loop, "a symbolic link, not followed"},
    {"LinkToElsewhere", LockPlant::link_to_elsewhere, "a symbolic link, not followed"},
    {"Directory", LockPlant::directory, "a directory, not a regular file"},
};

std::string lock_plant_name(const ::testing::TestParamInfo<LockPlantCase>& info) {
  return info.param.name;
}

void PrintTo(const LockPlantCase& c, std::ostream* os) { *os << c.name; }

/// Puts `plant` at `lock`; a link to elsewhere points at `elsewhere`, which does not exist.
void plant_lock(const fs::path& lock, LockPlant plant, const fs::path& elsewhere) {
  fs::create_directories(lock.parent_path());
  switch (plant) {
    case LockPlant::fifo:
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      break;
    case LockPlant::link_loop:
      fs::create_symlink(lock.filename(), lock);
      break;
    case LockPlant::link_to_elsewhere:
      fs::create_symlink(elsewhere, lock);
      break;
    case LockPlant::directory:
      fs::create_directories(lock);
      break;
  }
}

class LockFiles : public ::testing::TestWithParam<LockPlantCase> {
 protected:
  fs::path run_dir() const { return home_ / "run"; }
  /// Where a link to elsewhere points: it must never come to exist.
  fs::path elsewhere() const { return scratch_ / "made-through-a-link"; }
  void plant(const std::string& lock) { plant_lock(run_dir() / lock, GetParam().plant, elsewhere()); }
  EnvOverrides env() const {
    return {{"MEROVANE_HOME", home_.path().string()},
            {"HOME", home_.path().string()},
            {"MEROVANE_ALLOW_SIMULATE", "1"},
            {"MEROVANE_SIM_SIGNALS", ""},
            {"NO_COLOR", "1"}};
  }
  RunResult merovaned(std::vector<std::string> args) const {
    args.insert(args.begin(), MEROVANED_PATH);
    return run(args, env(), "/dev/null", kLockDeadline);
  }

  Subreaper subreaper_;
  TempDir home_;
  TempDir scratch_;
};

TEST_P(LockFiles, ServeEndsAtOnceNamingTheDaemonLock) {
  plant("merovaned.lock");
  RunResult r = merovaned({"serve"});
  EXPECT_EQ(r.status, 70) << "serve waited on its lock file or started\n" << r.out << r.err;
  EXPECT_EQ(r.err, std::string("merovaned: merovaned.lock: ") + GetParam().reason + "\n") << r.out;
  EXPECT_FALSE(fs::exists(run_dir() / "merovaned.sock"));
  EXPECT_FALSE(fs::exists(elsewhere()));
}

TEST_P(LockFiles, VerbsEndAtOnceNamingTheirLock) {
  struct Verb {
    const char* lock;
    std::vector<std::string> args;
  };
  const Verb verbs[] = {
      {"state.json.lock", {"pause", "10m"}},
      {"state.json.lock", {"resume"}},
      {"config.toml.lock", {"capacity", "slots=2"}},
      {"wall.lock", {"wall", "open", "--member", "m"}},
      {"ceremony.lease.lock", {"ceremony", "take", "--principal", "p", "--host", "h"}},
  };
  for (const Verb& v : verbs) {
    SCOPED_TRACE(v.args[0]);
    fs::remove_all(run_dir());
    plant(v.lock);
    RunResult r = merovaned(v.args);
    EXPECT_EQ(r.status, 70) << "the verb waited on its lock file or went on\n" << r.out << r.err;
    const std::string named = "open " + (run_dir() / v.lock).string() + ": " + GetParam().reason;
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(elsewhere()));
  }
  // Nothing was changed without the lock.
  EXPECT_FALSE(fs::exists(home_ / "state.json"));
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
  EXPECT_FALSE(fs::exists(run_dir() / "ceremony.lease"));
}

TEST_P(LockFiles, ARunningDaemonAnswersSetAdmissionWithTheLockError) {
  Daemon d(home_.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  plant("state.json.lock");

  // Each request would have held a thread of the blocking pool for ever: a few of them, then a
  // job, which needs that pool too.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ctl::SetAdmission pause;
    pause.mode = i % 2 == 0 ? ctl::Admission::paused : ctl::Admission::open;
    pause.reason = "update";
    ASSERT_TRUE(c.send(pause));
    auto err = c.find<ctl::Error>(kLockDeadline);
    ASSERT_TRUE(err) << "set_admission went unanswered or changed the switch unlocked\n"
                     << d.log();
    EXPECT_EQ(err->message, "open " + (run_dir() / "state.json.lock").string() + ": " +
                                GetParam().reason + " - the worker's admission did not change");
  }
  EXPECT_FALSE(fs::exists(home_ / "state.json"));
  EXPECT_FALSE(fs::exists(elsewhere()));

  ASSERT_TRUE(c.send(job("after", {"/bin/true"})));
  auto accepted = c.find<ctl::JobAccepted>(kLockDeadline);
  EXPECT_TRUE(accepted) << d.log();
}

INSTANTIATE_TEST_SUITE_P(Planted, LockFiles, ::testing::ValuesIn(kLockPlants), lock_plant_name);

}  // namespace
}  // namespace merovane::testing
