// The Debian packages as a user gets them: made by CPack from the programs already built,
// unpacked with dpkg-deb into throw-away roots (one per package) and run from there, and
// installed, removed and purged by dpkg in a database of their own. The worker's package holds
// the daemon side alone and pulls no desktop library; the app's package runs without it: the app
// finds the coordinator beside itself and installs its unit through a stand-in
// `systemctl --user`, a second copy gives way. The desktop and autostart entries and the units
// pass their validators, lintian finds no error and no missing hardening, and `merovaned doctor`
// names the unit the worker's package installs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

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

constexpr const char* kWorkerPackage = "merovane-worker";
constexpr const char* kAppPackage = "merovane";

/// The regular files below `root`, as paths relative to it.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), root).generic_string());
  }
  return files;
}

/// The package names of a Depends field, alternatives included, without their versions.
std::set<std::string> depends_names(const std::string& field) {
  std::set<std::string> names;
  std::string name;
  bool in_name = true;
  for (char c : field + ",") {
    if (c == ',' || c == '|') {
      if (!name.empty()) names.insert(name);
      name.clear();
      in_name = true;
    } else if (c == ' ' || c == '(' || c == '\n') {
      if (!name.empty()) in_name = false;
    } else if (in_name) {
      name += c;
    }
  }
  return names;
}

/// A package made by CPack, unpacked into a root of its own.
struct Made {
  fs::path deb;
  fs::path root;
  fs::path bin() const { return root / "usr/bin"; }
};

/// The packages, made and unpacked once: every check below runs on those copies (a package is
/// dear to make, and each test of a binary runs in a process of its own).
class PackageTest : public ::testing::Test {
 protected:
  void make_packages() {
    // CPack installs what the build tree already holds; it builds nothing itself.
    auto made =
        run_long({"cpack", "--config", CPACK_CONFIG_PATH, "-B", (dir_ / "pkg").string()}, 600s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& e : fs::directory_iterator(dir_ / "pkg")) {
      if (e.path().extension() != ".deb") continue;
      auto name = run_long({"dpkg-deb", "-f", e.path().string(), "Package"}, 60s);
      ASSERT_EQ(name.status, 0) << name.err;
      while (!name.out.empty() && name.out.back() == '\n') name.out.pop_back();
      const fs::path root = dir_ / "root" / name.out;
      fs::create_directories(root);
      auto unpacked = run_long({"dpkg-deb", "-x", e.path().string(), root.string()}, 120s);
      ASSERT_EQ(unpacked.status, 0) << unpacked.err;
      packages_[name.out] = Made{e.path(), root};
    }
    std::set<std::string> names;
    for (const auto& [name, made_one] : packages_) names.insert(name);
    ASSERT_EQ(names, (std::set<std::string>{kWorkerPackage, kAppPackage})) << made.out;
  }
  const Made& worker() const { return packages_.at(kWorkerPackage); }
  const Made& app() const { return packages_.at(kAppPackage); }

  void each_package_holds_its_own_files();
  void each_package_depends_on_what_its_own_programs_use();
  void lintian_finds_no_error_and_no_missing_hardening();
  void entries_validate_and_units_verify();
  void app_installs_the_coordinator_beside_it_and_a_second_copy_gives_way();
  void doctor_names_the_unit_the_package_installs();
  void dpkg_installs_removes_and_purges_each_on_its_own();
  void readme_names_the_packages_made();

  TempDir dir_;
  std::map<std::string, Made> packages_;
};

TEST_F(PackageTest, MadeUnpackedAndRunFromTheUnpackedTrees) {
  ASSERT_NO_FATAL_FAILURE(make_packages());
  {
    SCOPED_TRACE("contents");
    each_package_holds_its_own_files();
  }
  {
    SCOPED_TRACE("dependencies");
    each_package_depends_on_what_its_own_programs_use();
  }
  {
    SCOPED_TRACE("lintian");
    lintian_finds_no_error_and_no_missing_hardening();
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
  {
    SCOPED_TRACE("dpkg");
    dpkg_installs_removes_and_purges_each_on_its_own();
  }
  {
    SCOPED_TRACE("readme");
    readme_names_the_packages_made();
  }
}

void PackageTest::each_package_holds_its_own_files() {
  // Each file in exactly one package: a file in both would stop the second's install.
  const struct {
    const char* package;
    std::set<std::string> files;
    std::vector<const char*> programs;
  } cases[] = {
      {kWorkerPackage,
       {"usr/bin/merovaned", "usr/bin/merovane-shim",
        "usr/lib/systemd/user/merovane-worker.service",
        "usr/share/doc/merovane-worker/copyright", "usr/share/doc/merovane-worker/changelog.gz",
        "usr/share/doc/merovane-worker/README.md"},
       {"merovaned", "merovane-shim"}},
      {kAppPackage,
       {"usr/bin/merovane-coordinator", "usr/bin/MerovaneAgent",
        "usr/lib/systemd/user/com.tarmund.merovane.coordinator.service",
        "usr/share/applications/com.tarmund.merovane.menu.agent.desktop",
        "etc/xdg/autostart/com.tarmund.merovane.menu.agent.desktop",
        "usr/share/icons/hicolor/scalable/apps/com.tarmund.merovane.menu.agent.svg",
        "usr/share/doc/merovane/copyright", "usr/share/doc/merovane/changelog.gz",
        "usr/share/doc/merovane/README.md"},
       {"merovane-coordinator", "MerovaneAgent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    const Made& made = packages_.at(c.package);
    EXPECT_EQ(files_below(made.root), c.files);
    for (const char* p : c.programs) EXPECT_EQ(::access((made.bin() / p).c_str(), X_OK), 0) << p;
  }

  // The units start the programs of the package, the worker's with `serve`.
  EXPECT_NE(slurp(worker().root / "usr/lib/systemd/user" / kWorkerUnit)
                .find("\nExecStart=\"/usr/bin/merovaned\" serve\n"),
            std::string::npos);
  EXPECT_NE(slurp(app().root / "usr/lib/systemd/user" / kCoordUnit)
                .find("\nExecStart=\"/usr/bin/merovane-coordinator\" serve\n"),
            std::string::npos);
}

void PackageTest::each_package_depends_on_what_its_own_programs_use() {
  // Libraries come from dpkg-shlibdeps over each package's own programs. The daemon's libcrypto
  // is the distribution's shared one (libssl3), so OpenSSL's security updates reach it. A
  // headless worker pulls no desktop library; the app's package does not pull the worker's: the
  // coordinator starts a merovaned of this machine only for a worker on this machine.
  const struct {
    const char* package;
    std::vector<const char*> needed;
    std::vector<const char*> refused;
  } cases[] = {
      {kWorkerPackage,
       {"git", "libc6", "libssl3"},
       {"libgtk-3-0", "libglib2.0-0", "libayatana-appindicator3-1", "libcairo2", "merovane",
        "openssh-client"}},
      {kAppPackage,
       {"openssh-client", "libc6", "libgtk-3-0", "libglib2.0-0", "libayatana-appindicator3-1"},
       {"merovane-worker", "git"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    auto info = run_long({"dpkg-deb", "-f", packages_.at(c.package).deb.string(), "Depends"}, 60s);
    ASSERT_EQ(info.status, 0) << info.err;
    const std::set<std::string> names = depends_names(info.out);
    for (const char* n : c.needed) EXPECT_EQ(names.count(n), 1u) << n << " in " << info.out;
    for (const char* n : c.refused) EXPECT_EQ(names.count(n), 0u) << n << " in " << info.out;
  }
}

void PackageTest::lintian_finds_no_error_and_no_missing_hardening() {
  // Debian's own checker, its informational tags shown: no error, and none of the hardening
  // tags (no fortified calls, no RELRO, no BIND_NOW, no PIE). Warnings, such as programs without
  // manual pages, stay.
  auto checked =
      run_long({"lintian", "--display-info", worker().deb.string(), app().deb.string()}, 300s);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(("\n" + checked.out).find("\nE: "), std::string::npos) << checked.out;
  EXPECT_EQ(checked.out.find(" hardening-"), std::string::npos) << checked.out;
}

void PackageTest::entries_validate_and_units_verify() {
  for (const char* f : {"usr/share/applications/com.tarmund.merovane.menu.agent.desktop",
                        "etc/xdg/autostart/com.tarmund.merovane.menu.agent.desktop"}) {
    auto r = run_long({"desktop-file-validate", (app().root / f).string()}, 60s);
    EXPECT_EQ(r.status, 0) << f << "\n" << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << f;
  }
  // The units name the programs by their installed paths; they are verified as copies that
  // name the unpacked programs instead (systemd checks that each exists and is executable).
  TempDir units;
  fs::create_directories(units / "run");
  fs::permissions(units / "run", fs::perms::owner_all);
  std::vector<std::string> argv = {"systemd-analyze", "--user", "verify"};
  for (const auto& [name, made] :
       {std::pair{kWorkerUnit, &worker()}, std::pair{kCoordUnit, &app()}}) {
    const std::string bin = made->bin().string();
    std::string text = slurp(made->root / "usr/lib/systemd/user" / name);
    for (auto at = text.find("/usr/bin/"); at != std::string::npos;
         at = text.find("/usr/bin/", at + bin.size())) {
      text.replace(at, 8, bin);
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
  pid_t first = merovane::testing::start_process({(app().bin() / "MerovaneAgent").string()}, opts);
  ASSERT_GT(first, 0);
  struct Cleanup {
    pid_t& pid;
    std::function<void()> stop;
    ~Cleanup() {
      merovane::testing::stop_child(pid);
      stop();
    }
  } cleanup{first, stop_service};

  // The app's package alone is unpacked there: no worker program lies beside the app.
  ASSERT_FALSE(fs::exists(app().bin() / "merovaned"));
  // The app ran the coordinator of its own bin/ with `install`: the unit names that program,
  // the stand-in started it, and it serves on the home's socket.
  const fs::path unit = tmp / "cfg/systemd/user" / kCoordUnit;
  ASSERT_TRUE(eventually([&] { return fs::exists(unit); }, 60s)) << slurp(tmp / "first.log");
  EXPECT_NE(slurp(unit).find("ExecStart=\"" + (app().bin() / "merovane-coordinator").string() +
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
  pid_t second = merovane::testing::start_process({(app().bin() / "MerovaneAgent").string()}, opts);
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
  auto r = run_long({(worker().bin() / "merovaned").string(), "doctor"}, 120s,
                    {{"MEROVANE_HOME", (tmp / "m").string()}, {"HOME", (tmp / "h").string()}});
  EXPECT_NE(r.out.find(std::string("systemctl --user enable --now ") + kWorkerUnit),
            std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(fs::is_regular_file(worker().root / "usr/lib/systemd/user" / kWorkerUnit));
}

void PackageTest::dpkg_installs_removes_and_purges_each_on_its_own() {
  // dpkg itself, on a database of its own below a throw-away root: the libraries the packages
  // depend on are not in that database, so their dependencies are forced at install only.
  TempDir world;
  const fs::path root = world / "root";
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
    fs::create_directories(root / d);
  }
  world.write("root/var/lib/dpkg/status", "");
  auto dpkg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"dpkg", "--root=" + root.string(), "--log=/dev/null"});
    return run_long(args, 300s);
  };
  // The files dpkg placed, its own database aside.
  auto placed = [&] {
    std::set<std::string> files = files_below(root);
    std::erase_if(files, [](const std::string& f) { return f.starts_with("var/lib/dpkg/"); });
    return files;
  };
  const std::set<std::string> worker_files = files_below(worker().root);
  const std::set<std::string> app_files = files_below(app().root);
  const std::string login_item = "etc/xdg/autostart/com.tarmund.merovane.menu.agent.desktop";

  // Both install side by side: no file belongs to both.
  auto installed =
      dpkg({"--force-depends", "-i", worker().deb.string(), app().deb.string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  std::set<std::string> both = worker_files;
  both.insert(app_files.begin(), app_files.end());
  EXPECT_EQ(placed(), both);

  // Each is removed without the other: nothing of one depends on the other.
  auto removed = dpkg({"-r", kWorkerPackage});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(placed(), app_files);
  removed = dpkg({"-r", kAppPackage});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  // Removing keeps the login item, a conffile, with the user's edits; purging takes it.
  EXPECT_EQ(placed(), std::set<std::string>{login_item});
  auto purged = dpkg({"-P", kWorkerPackage, kAppPackage});
  EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_EQ(placed(), std::set<std::string>{});
}

void PackageTest::readme_names_the_packages_made() {
  // The README (as both packages carry it) installs the files this build makes: each package's
  // file is named with its version, and no other .deb is. Its commands run from the source root,
  // and `--target package` leaves the packages in the build directory its own `cmake -B` names:
  // a bare `./merovane_….deb` is a file apt does not find there.
  const std::string readme = slurp(app().root / "usr/share/doc/merovane/README.md");
  EXPECT_EQ(readme, slurp(worker().root / "usr/share/doc/merovane-worker/README.md"));
  auto arch = run_long({"dpkg", "--print-architecture"}, 60s);
  ASSERT_EQ(arch.status, 0) << arch.err;
  while (!arch.out.empty() && arch.out.back() == '\n') arch.out.pop_back();
  std::set<std::string> made;
  for (const auto& [name, one] : packages_) {
    std::string file = one.deb.filename().string();
    file.replace(file.rfind("_" + arch.out + ".deb"), arch.out.size() + 5, "_<arch>.deb");
    made.insert(file);
  }
  const std::string configure = "\ncmake -S . -B ";
  const auto b = readme.find(configure);
  ASSERT_NE(b, std::string::npos) << "the README configures no build directory";
  const auto b_from = b + configure.size();
  const std::string build_dir = readme.substr(b_from, readme.find_first_of(" \n", b_from) - b_from);
  std::set<std::string> named;
  for (auto at = readme.find(".deb"); at != std::string::npos; at = readme.find(".deb", at + 4)) {
    const auto from = readme.find_last_of(" `\n", at) + 1;
    const fs::path word = readme.substr(from, at + 4 - from);
    const std::string file = word.filename().string();
    if (!file.starts_with("merovane")) continue;
    named.insert(file);
    EXPECT_EQ(word.parent_path().lexically_normal(), fs::path(build_dir)) << word;
  }
  EXPECT_EQ(named, made);

  // Its sizes, "| `name` | A MiB, B MiB installed |", are the packages' within a twentieth: as
  // close as their one decimal says, loose enough that a little more code leaves them true.
  for (const auto& [name, one] : packages_) {
    const std::string row = "| `" + name + "` | ";
    const auto at = readme.find(row);
    ASSERT_NE(at, std::string::npos) << name;
    double file_mib = 0, installed_mib = 0;
    ASSERT_EQ(std::sscanf(readme.c_str() + at + row.size(), "%lf MiB, %lf MiB installed",
                          &file_mib, &installed_mib),
              2)
        << readme.substr(at, 80);
    auto field = run_long({"dpkg-deb", "-f", one.deb.string(), "Installed-Size"}, 60s);
    ASSERT_EQ(field.status, 0) << field.err;
    const double made_installed_mib = std::stod(field.out) / 1024;
    const double made_file_mib = static_cast<double>(fs::file_size(one.deb)) / (1024 * 1024);
    EXPECT_NEAR(file_mib, made_file_mib, made_file_mib / 20) << name;
    EXPECT_NEAR(installed_mib, made_installed_mib, made_installed_mib / 20) << name;
  }
}

}  // namespace
