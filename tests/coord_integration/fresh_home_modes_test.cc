// Whichever program or verb of the project is the first to run on a user's machine, the home it
// makes is 0700 and every file in it 0600, under the usual umask 022: the switch, the members
// book, the incidents and the host-key pins are nobody else's to read.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCoordUnit = "com.tarmund.merovane.coordinator.service";

/// Every entry under `home` whose mode lets anyone but the owner in, or that is not what the
/// owner alone needs: directories 0700, regular files 0600.
std::vector<std::string> loose_entries(const fs::path& home) {
  std::vector<std::string> out;
  auto check = [&out](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const unsigned mode = st.st_mode & 07777;
    const bool ok = S_ISDIR(st.st_mode)   ? mode == 0700
                    : S_ISREG(st.st_mode) ? mode == 0600
                                          : (mode & 077) == 0;
    if (!ok) out.push_back(fmt::format("{:o} {}", mode, p.string()));
  };
  check(home);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    check(it->path());
  }
  return out;
}

class FreshHomeModesTest : public ::testing::Test {
 protected:
  FreshHomeModesTest() : old_mask_(::umask(022)) {
    // The stand-in service manager's supervisor is orphaned by `systemctl start`; we reap it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~FreshHomeModesTest() override { ::umask(old_mask_); }

  mode_t old_mask_;
};

TEST_F(FreshHomeModesTest, EveryFirstProgramMakesAnOwnerOnlyHome) {
  struct Row {
    const char* what;
    std::vector<std::string> args;  ///< after the program; empty for the serving rows
    const char* program;
    bool makes_home = true;  ///< false for the verbs that only read
  };
  const std::vector<Row> rows = {
      {"doctor", {"doctor"}, MEROVANED_PATH},
      {"pause", {"pause"}, MEROVANED_PATH},
      {"resume", {"resume"}, MEROVANED_PATH},
      {"status", {"status"}, MEROVANED_PATH, false},
      {"capacity", {"capacity", "slots=2"}, MEROVANED_PATH},
      {"presence", {"presence", "strict"}, MEROVANED_PATH},
      {"gc", {"gc"}, MEROVANED_PATH, false},
      {"roster", {"roster", "add=alice:0123456789abcdef"}, MEROVANED_PATH},
      {"ceremony", {"ceremony", "take", "--principal", "0123456789abcdef"}, MEROVANED_PATH},
      {"daemon serve", {}, MEROVANED_PATH},
      {"coordinator serve", {}, COORDINATOR_PATH},
      {"coordinator install", {"install"}, COORDINATOR_PATH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path home = dir.path() / "m";
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(FAKE_SYSTEMCTL_PATH, dir.path() / "bin/systemctl");
    const EnvOverrides env = {{"HOME", (dir.path() / "h").string()},
                              {"MEROVANE_HOME", home.string()},
                              {"XDG_CONFIG_HOME", (dir.path() / "cfg").string()},
                              {"XDG_STATE_HOME", (dir.path() / "xs").string()},
                              {"FAKE_SYSTEMCTL_DIR", (dir.path() / "sc").string()},
                              {"FAKE_SYSTEMCTL_RESTART_MS", "100"},
                              {"MEROVANE_COORD_TEST_TIMING", "fast"},
                              {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}};
    const std::string what = row.what;
    if (what == "daemon serve") {
      Daemon daemon(home);
      ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
      EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    } else if (what == "coordinator serve") {
      StartOptions options;
      options.env = make_env(env);
      options.stdout_path = dir.path() / "serve.out";
      options.stderr_path = dir.path() / "serve.err";
      OwnedChild coordinator(start_process({row.program, "serve"}, options));
      ASSERT_TRUE(coordinator);
      EXPECT_TRUE(eventually([&] { return fs::exists(home / "run/coord.sock"); }))
          << slurp(dir.path() / "serve.err");
      EXPECT_GE(coordinator.stop(), 0);
    } else {
      std::vector<std::string> argv{row.program};
      argv.insert(argv.end(), row.args.begin(), row.args.end());
      const RunResult ran = run(argv, env);
      EXPECT_NE(ran.status, 64) << ran.err;
      if (what == "coordinator install") {
        EXPECT_EQ(ran.status, 0) << ran.err;
        std::ifstream sup_file(dir.path() / "sc" / (std::string(kCoordUnit) + ".sup"));
        pid_t sup = 0;
        sup_file >> sup;
        run({FAKE_SYSTEMCTL_PATH, "--user", "stop", kCoordUnit}, env);
        if (sup > 0) eventually([&] { return ::waitpid(sup, nullptr, WNOHANG) != 0; });
      }
    }
    EXPECT_EQ(fs::exists(home), row.makes_home);
    EXPECT_EQ(loose_entries(home), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace merovane::testing
