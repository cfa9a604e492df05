// The Debian package as a user gets it: made by CPack from the programs already built, unpacked
// with dpkg-deb into a throw-away root and run from there. The app finds the coordinator beside
// itself and installs its unit through a stand-in `systemctl --user`, a second copy gives way,
// the desktop and autostart entries and the units pass their validators, and `merovaned doctor`
// names the unit the package installs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using merovane::testing::EnvOverrides;
using merovane::testing::eventually;
using merovane::testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kCoordUnit = "com.tarmund.merovane.coordinator.service";
constexpr const char* kWorkerUnit = "merovane-worker.service";

std::string slurp(const fs::path& p) { return merovane::testing::slurp(p); }

/// Runs a program to its end within `limit`.
merovane::testing::RunResult run_long(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit,
                                      const EnvOverrides& env = {}) {
  return merovane::testing::run(argv, env, "/dev/null", limit);
}

/// The package, made and unpacked into `root` once: every check below runs on that one copy (a
/// package is dear to make, and each test of a binary runs in a process of its own).
class PackageTest : public ::testing::Test {
 protected:
  void make_package() {
    // CPack installs what the build tree already holds; it builds nothing itself.
    auto made =
        run_long({"cpack", "--config", CPACK_CONFIG_PATH, "-B", (dir_ / "pkg").string()}, 600s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& e : fs::directory_iterator(dir_ / "pkg")) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    ASSERT_TRUE(deb_) << made.out;
    auto unpacked = run_long({"dpkg-deb", "-x", deb_->string(), root().string()}, 120s);
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  }
  fs::path root() const { return dir_ / "root"; }
  fs::path bin() const { return root() / "usr/bin"; }

  void carries_the_programs_units_entries_and_icon();
  void entries_validate_and_units_verify();
  void app_installs_the_coordinator_beside_it_and_a_second_copy_gives_way();
  void doctor_names_the_unit_the_package_installs();

  TempDir dir_;
  std::optional<fs::path> deb_;
};

TEST_F(PackageTest, MadeUnpackedAndRunFromTheUnpackedTree) {
  ASSERT_NO_FATAL_FAILURE(make_package());
  {
    SCOPED_TRACE("contents");
    carries_the_programs_units_entries_and_icon();
  }
  {
    SCOPED_TRACE("validators");
    entries_validate_and_units_verify();
  }
  {
    SCOPED_TRACE("app");
    app_installs_the_coordinator_beside_it_and_a_second_copy_gives_way();
  }
  {
    SCOPED_TRACE("doctor");
    doctor_names_the_unit_the_package_installs();
  }
}

void PackageTest::carries_the_programs_units_entries_and_icon() {
  for (const char* p : {"merovaned", "merovane-shim", "merovane-coordinator", "MerovaneAgent"}) {
    EXPECT_EQ(::access((bin() / p).c_str(), X_OK), 0) << p;
  }
  for (const char* f : {"usr/lib/systemd/user/merovane-worker.service",
                        "usr/lib/systemd/user/com.tarmund.merovane.coordinator.service",
                        "usr/share/applications/com.tarmund.merovane.menu.agent.desktop",
                        "etc/xdg/autostart/com.tarmund.merovane.menu.agent.desktop",
                        "usr/share/icons/hicolor/scalable/apps/com.tarmund.merovane.menu.agent.svg",
                        "usr/share/doc/merovane/copyright",
                        "usr/share/doc/merovane/changelog.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(root() / f)) << f;
  }
  // Debian's own checker finds no error (warnings, such as programs without manual pages,
  // stay).
  auto checked = run_long({"lintian", deb_->string()}, 300s);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(("\n" + checked.out).find("\nE: "), std::string::npos) << checked.out;

  // Dependencies come from dpkg-shlibdeps: the app's libraries at least.
  auto info = run_long({"dpkg-deb", "-f", deb_->string(), "Depends"}, 60s);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("libc6"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("libglib2.0-0"), std::string::npos) << info.out;

  // The units start the programs of the package, the worker's with `serve`.
  EXPECT_NE(slurp(root() / "usr/lib/systemd/user/merovane-worker.service")
                .find("\nExecStart=\"/usr/bin/merovaned\" serve\n"),
            std::string::npos);
  EXPECT_NE(slurp(root() / "usr/lib/systemd/user/com.tarmund.merovane.coordinator.service")
                .find("\nExecStart=\"/usr/bin/merovane-coordinator\" serve\n"),
            std::string::npos);
}

void PackageTest::entries_validate_and_units_verify() {
  for (const char* f : {"usr/share/applications/com.tarmund.merovane.menu.agent.desktop",
                        "etc/xdg/autostart/com.tarmund.merovane.menu.agent.desktop"}) {
    auto r = run_long({"desktop-file-validate", (root() / f).string()}, 60s);
    EXPECT_EQ(r.status, 0) << f << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << f;
  }
  // The units name the programs by their installed paths; they are verified as copies that
  // name the unpacked programs instead (systemd checks that each exists and is executable).
  TempDir units;
  fs::create_directories(units / "run");
  fs::permissions(units / "run", fs::perms::owner_all);
  std::vector<std::string> argv = {"systemd-analyze", "--user", "verify"};
  for (const char* name : {kWorkerUnit, kCoordUnit}) {
    std::string text = slurp(root() / "usr/lib/systemd/user" / name);
    for (auto at = text.find("/usr/bin/"); at != std::string::npos;
         at = text.find("/usr/bin/", at + bin().string().size())) {
      text.replace(at, 8, bin().string());
    }
    units.write(name, text);
    argv.push_back((units / name).string());
  }
  auto r = run_long(argv, 120s, {{"XDG_RUNTIME_DIR", (units / "run").string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "") << "warnings are faults too";
}

void PackageTest::app_installs_the_coordinator_beside_it_and_a_second_copy_gives_way() {
  // The stand-in service manager's supervisor is orphaned by `systemctl start`; we reap it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  TempDir tmp;
  fs::create_directories(tmp / "stubs");
  fs::create_symlink(FAKE_SYSTEMCTL_PATH, tmp / "stubs/systemctl");
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  const EnvOverrides env = {
      {"HOME", (tmp / "h").string()},
      {"MEROVANE_HOME", (tmp / "m").string()},
      {"XDG_CONFIG_HOME", (tmp / "cfg").string()},
      {"XDG_RUNTIME_DIR", (tmp / "run").string()},
      {"XDG_DATA_DIRS", (tmp / "data").string()},
      {"FAKE_SYSTEMCTL_DIR", (tmp / "sc").string()},
      {"FAKE_SYSTEMCTL_RESTART_MS", "100"},
      {"MEROVANE_COORD_TEST_TIMING", "fast"},
      {"MEROVANE_SETTINGS_SUITE", std::nullopt},
      {"MEROVANE_COORD_SOCKET", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PATH", (tmp / "stubs").string() + ":/usr/bin:/bin"}};
  auto stop_service = [&] {
    std::ifstream in(tmp / "sc" / (std::string(kCoordUnit) + ".sup"));
    pid_t sup = 0;
    in >> sup;
    merovane::testing::run({FAKE_SYSTEMCTL_PATH, "--user", "stop", kCoordUnit}, env);
    if (sup > 0) eventually([&] { return ::waitpid(sup, nullptr, WNOHANG) != 0; });
  };
  merovane::testing::StartOptions opts;
  opts.env = merovane::testing::make_env(env);
  opts.stdout_path = tmp / "first.log";
  pid_t first = merovane::testing::start_process({(bin() / "MerovaneAgent").string()}, opts);
  ASSERT_GT(first, 0);
  struct Cleanup {
    pid_t& pid;
    std::function<void()> stop;
    ~Cleanup() {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        if (merovane::testing::wait_exit(pid) < 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
      stop();
    }
  } cleanup{first, stop_service};

  // The app ran the coordinator of its own bin/ with `install`: the unit names that program,
  // the stand-in started it, and it serves on the home's socket.
  const fs::path unit = tmp / "cfg/systemd/user" / kCoordUnit;
  ASSERT_TRUE(eventually([&] { return fs::exists(unit); }, 60s)) << slurp(tmp / "first.log");
  EXPECT_NE(slurp(unit).find("ExecStart=\"" + (bin() / "merovane-coordinator").string() +
                             "\" serve\n"),
            std::string::npos)
      << slurp(unit);
  EXPECT_TRUE(eventually(
      [&] {
        return slurp(tmp / "sc/calls.log").find(std::string("start ") + kCoordUnit) !=
               std::string::npos;
      },
      60s))
      << slurp(tmp / "sc/calls.log");
  EXPECT_TRUE(eventually([&] { return fs::exists(tmp / "m/run/coord.sock"); }, 60s));
  // The app reads the coordinator's pictures: its headline no longer waits for a first one.
  EXPECT_TRUE(eventually(
      [&] { return slurp(tmp / "first.log").find("Merovane:") != std::string::npos; }, 60s))
      << slurp(tmp / "first.log");

  // A second copy of the same install gives way and says so; the first runs on.
  opts.stdout_path = tmp / "second.log";
  pid_t second = merovane::testing::start_process({(bin() / "MerovaneAgent").string()}, opts);
  ASSERT_GT(second, 0);
  EXPECT_EQ(merovane::testing::wait_exit(second, 60s), 0);
  EXPECT_NE(slurp(tmp / "second.log").find("an earlier copy of this app is running: quitting"),
            std::string::npos)
      << slurp(tmp / "second.log");
  int status = 0;
  EXPECT_EQ(::waitpid(first, &status, WNOHANG), 0) << "the first copy ended";
}

void PackageTest::doctor_names_the_unit_the_package_installs() {
  TempDir tmp;
  auto r = run_long({(bin() / "merovaned").string(), "doctor"}, 120s,
                    {{"MEROVANE_HOME", (tmp / "m").string()}, {"HOME", (tmp / "h").string()}});
  EXPECT_NE(r.out.find(std::string("systemctl --user enable --now ") + kWorkerUnit),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(root() / "usr/lib/systemd/user" / kWorkerUnit));
}

}  // namespace
