#include "menubar/app_links.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/log/capture.h"
#include "menubar/main_loop.h"
#include "menubar/settings_store.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(AppLinksTest, DeepLinksAndForwarding) {
  // A machine link names its section too, so its environment has two variables where a section
  // link has one.
  DeepLink m = DeepLink::machine("mini");
  EXPECT_EQ(m.target_text(), "machine:mini");
  EXPECT_EQ(m.environment(), (std::map<std::string, std::string>{
                                 {"MEROVANE_OPEN_SECTION", "machines"},
                                 {"MEROVANE_OPEN_MACHINE", "mini"}}));
  DeepLink s = DeepLink::section("machines");
  EXPECT_EQ(s.target_text(), "section:machines");
  EXPECT_EQ(s.environment(),
            (std::map<std::string, std::string>{{"MEROVANE_OPEN_SECTION", "machines"}}));

  // Forwarding goes by presence, not content: the empty MEROVANE_HOME must still come through. The
  // open variable left in this environment must not, or the window app would be sent to a stale
  // section.
  std::map<std::string, std::string> env = {{"MEROVANE_HOME", ""},
                                            {"MEROVANE_COORD_SOCKET", "/s"},
                                            {"MEROVANE_OPEN_SECTION", "stale"},
                                            {"PATH", "/bin"}};
  EXPECT_EQ(forwarded_environment(env), (std::map<std::string, std::string>{
                                            {"MEROVANE_HOME", ""}, {"MEROVANE_COORD_SOCKET", "/s"}}));

  // 8-4-4-4-12 upper-case hexadecimal digits.
  auto canonical = [](const std::string& t) {
    // Without the length check an empty text would pass, since the loop below would find nothing
    // to refuse. The 36 characters are 32 digits and 4 dashes.
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      char c = t[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  std::string a = new_nonce(), b = new_nonce();
  EXPECT_TRUE(canonical(a)) << a;
  // Right in form but with lower-case digits: it shows that the check above does tell the cases
  // apart.
  EXPECT_FALSE(canonical("0a1b2c3d-0000-0000-0000-000000000000"));
  EXPECT_NE(a, b);
}

TEST(AppLinksTest, FindingTheWindowApp) {
  TempDir dir;
  // The host counts as the agent's own only if its identifier is the agent's without the ".agent"
  // ending. The second bundle has the same layout and a foreign identifier, so position alone must
  // not be enough.
  dir.write("A/Merovane.app/Contents/Info.json", R"({"CFBundleIdentifier":"com.tarmund.merovane.menu"})");
  dir.write("B/Other.app/Contents/Info.json", R"({"CFBundleIdentifier":"org.other"})");
  fs::path inside = dir / "A/Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app";
  fs::path other = dir / "B/Other.app/Contents/Library/LoginItems/MerovaneAgent.app";
  EXPECT_EQ(containing_app(inside, "com.tarmund.merovane.menu.agent"), dir / "A/Merovane.app");
  // A trailing slash adds an empty last component to a path, which must not shift the climb from
  // the agent to its host by one level.
  EXPECT_EQ(containing_app(inside.string() + "/", "com.tarmund.merovane.menu.agent"),
            dir / "A/Merovane.app");
  EXPECT_EQ(containing_app(other, "com.tarmund.merovane.menu.agent"), std::nullopt);
  EXPECT_EQ(containing_app(dir / "build/MerovaneAgent.app", "com.tarmund.merovane.menu.agent"),
            std::nullopt);
  EXPECT_EQ(window_app_identifier("a.b.agent"), "a.b");
  EXPECT_EQ(window_app_identifier("a.b"), "a.b");

  dir.write("home/.local/share/applications/x.desktop", "[Desktop Entry]\n");
  dir.write("d1/applications/x.desktop", "[Desktop Entry]\n");
  dir.write("d2/applications/y.desktop", "[Desktop Entry]\n");
  // XDG_DATA_HOME is not set, so the user's own data folder is derived from HOME as .local/share.
  std::map<std::string, std::string> env = {
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_DIRS", (dir / "d1").string() + ":" + (dir / "d2").string()}};
  // Entry x is in the home and in d1, and the home wins. Entry y is only in the second folder of
  // XDG_DATA_DIRS, so the search has to go on past the first.
  EXPECT_EQ(find_desktop_entry("x", env), dir / "home/.local/share/applications/x.desktop");
  EXPECT_EQ(find_desktop_entry("y", env), dir / "d2/applications/y.desktop");
  EXPECT_EQ(find_desktop_entry("z", env), std::nullopt);
  EXPECT_EQ(find_desktop_entry("../x", env), std::nullopt);

  // An installed app (its prefix is its bundle) finds the window app's entry in its own prefix
  // first, then in the XDG folders; it never looks for a host bundle around the prefix.
  dir.write("usr/share/applications/com.tarmund.merovane.menu.desktop", "[Desktop Entry]\n");
  dir.write("d2/applications/com.tarmund.merovane.menu.desktop", "[Desktop Entry]\n");
  AppLinks::Deps deps;
  // The executable need not exist: the prefix is worked out from the path, so
  // usr/bin/MerovaneAgent leads to usr/share/applications.
  deps.self = AppBundle::of_executable(dir / "usr/bin/MerovaneAgent");
  deps.environment = env;
  auto place = AppLinks(deps).window_app();
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->bundle);
  EXPECT_EQ(place->desktop_entry, dir / "usr/share/applications/com.tarmund.merovane.menu.desktop");
  // With the prefix's entry gone, the same lookup must fall back to the copy in d2.
  fs::remove(dir / "usr/share/applications/com.tarmund.merovane.menu.desktop");
  place = AppLinks(deps).window_app();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->desktop_entry, dir / "d2/applications/com.tarmund.merovane.menu.desktop");
}

/// A window app stand-in bundle with its desktop entry in an XDG data folder, and an app
/// links object of a bundle-less menu-bar app that finds it there.
struct LinksRig {
  LinksRig() {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    exe = dir / "apps/Merovane.app/Contents/MacOS/Merovane";
    fs::create_directories(exe.parent_path());
    fs::copy_file(WINDOW_APP_STAND_IN_PATH, exe);
    dir.write("apps/Merovane.app/Contents/Info.json",
              R"({"CFBundleIdentifier":"org.example.menu","CFBundleExecutable":"Merovane"})");
    dir.write("data/applications/org.example.menu.desktop",
              "[Desktop Entry]\nType=Application\nName=Merovane\nExec=" + exe.string() + "\n");
    settings = std::make_unique<SettingsStore>(dir / "config", "S", "S");
    log = dir / "window.log";
    // The launched stand-in inherits this process's environment: its log goes there.
    ::setenv("STAND_IN_WINDOW_LOG", log.c_str(), 1);
  }
  ~LinksRig() {
    ::unsetenv("STAND_IN_WINDOW_LOG");
    for (pid_t p : started()) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // Each call gives a new object over the same settings, signal folder and records, so a test can
  // change the conditions and keep the state. Without an entry, the data path points at a folder
  // that was not created. The callbacks hold a pointer to the rig, which therefore has to outlive
  // the object.
  AppLinks links(bool with_entry = true, bool running = false) {
    AppLinks::Deps deps;
    // Without its ".agent" ending this is org.example.menu, the name of the desktop entry to look
    // for.
    deps.self.identifier = "org.example.menu.agent";
    deps.settings = settings.get();
    deps.signal_dir = dir / "run/signals";
    deps.suite = "S";
    deps.environment = {{"HOME", (dir / "home").string()},
                        {"XDG_DATA_DIRS", (dir / (with_entry ? "data" : "none")).string()},
                        {"MEROVANE_HOME", ""},
                        {"MEROVANE_COORD_SOCKET", "/tmp/c.sock"}};
    deps.window_app_running = [running](std::string_view) { return running; };
    deps.terminate = [this] { terminated = true; };
    deps.tell = [this](const std::string& text) { told.push_back(text); };
    return AppLinks(std::move(deps));
  }
  // Picks the word after each "ready" as a pid and skips the rest, so "ready 4711" followed by
  // environment lines gives 4711. A log that is not there yet counts as nothing started.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    auto text = core::fs::read_file(log).value_or("");
    std::istringstream in(text);
    std::string word, pid;
    while (in >> word) {
      if (word == "ready" && in >> pid) pids.push_back(std::stoi(pid));
    }
    return pids;
  }
  std::string lines() const { return core::fs::read_file(log).value_or(""); }
  void spin_until_ready() {
    // A failed assertion leaves only this helper, not the test that called it, so the caller's own
    // checks still run.
    ASSERT_TRUE(iterate_until(
        g_main_context_default(), [&] { return !started().empty(); }, 20s));
  }

  TempDir dir;
  fs::path exe, log;
  std::unique_ptr<SettingsStore> settings;
  /// What the user was told, in order.
  std::vector<std::string> told;
  bool terminated = false;
};

TEST(AppLinksTest, OpenAtSectionWritesTargetPostsAndLaunchesWithTheMergedEnvironment) {
  LinksRig rig;
  auto links = rig.links();
  ASSERT_TRUE(links.window_app());
  EXPECT_EQ(links.window_app()->desktop_entry,
            rig.dir / "data/applications/org.example.menu.desktop");

  links.open_window_app(DeepLink::section("machines"));
  EXPECT_EQ(rig.settings->get_string("window.target"), "section:machines");
  auto first_nonce = rig.settings->get_string("window.targetNonce");
  ASSERT_TRUE(first_nonce);
  EXPECT_TRUE(fs::exists(rig.dir / "run/signals/S.openWindow"));
  rig.spin_until_ready();
  // The child's own log is read here, so these checks cover what reached the launched process, not
  // only what was meant for it. The empty MEROVANE_HOME has to arrive as set and empty.
  std::string text = rig.lines();
  EXPECT_NE(text.find(" MEROVANE_OPEN_SECTION=machines\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" MEROVANE_HOME=\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" MEROVANE_COORD_SOCKET=/tmp/c.sock\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("MEROVANE_OPEN_MACHINE"), std::string::npos) << text;
  EXPECT_EQ(text.find("MEROVANE_UI_TESTING"), std::string::npos) << text;

  // The same target again: a fresh nonce.
  auto quiet = rig.links(true, /*running=*/true);
  // The target text is the same as before, so the nonce is the only one of the two stored values
  // that can mark this as a new request. It must change even when a running copy means that
  // nothing is started.
  quiet.open_window_app(DeepLink::section("machines"));
  EXPECT_NE(rig.settings->get_string("window.targetNonce"), first_nonce);
}

TEST(AppLinksTest, OpenWithoutTargetAndWithACopyRunning) {
  LinksRig rig;
  // A running copy hears the signal; nothing is started.
  rig.links(true, /*running=*/true).open_window_app(DeepLink::machine("mini"));
  EXPECT_EQ(rig.settings->get_string("window.target"), "machine:mini");
  // Runs what is already queued without blocking, so a start waiting on this context would have
  // been dispatched before the check.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(rig.started().empty());

  // No target: the stored target stays as it was and none of the open variables is set.
  rig.links().open_window_app(std::nullopt);
  rig.spin_until_ready();
  EXPECT_EQ(rig.settings->get_string("window.target"), "machine:mini");
  // The common beginning of the names covers the section and the machine variable in one search.
  EXPECT_EQ(rig.lines().find("MEROVANE_OPEN_"), std::string::npos) << rig.lines();
}

// A click on "Open Merovane…" that opens nothing tells the user why, and the log names the
// program that was looked for, not this one.
TEST(AppLinksTest, NoWindowAppLogsTheLineTellsTheUserAndOpensNothing) {
  LinksRig rig;
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  rig.links(/*with_entry=*/false).open_window_app(DeepLink::section("machines"));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Counted rather than just found: one click must give one line.
  std::size_t logged = 0;
  for (const auto& line : capture.lines()) {
    if (line.find("no window app to open") == std::string::npos) continue;
    ++logged;
    EXPECT_NE(line.find("no window app to open: org.example.menu is not installed"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("org.example.menu.agent"), std::string::npos) << line;
    EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
  }
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(rig.told, std::vector<std::string>{std::string(kNoWindowApp)});
  EXPECT_TRUE(rig.started().empty());
  // The target and the signal went out before the lookup.
  EXPECT_EQ(rig.settings->get_string("window.target"), "section:machines");
  EXPECT_TRUE(fs::exists(rig.dir / "run/signals/S.openWindow"));
}

// A desktop entry whose program is not there is refused at once: that is told too.
TEST(AppLinksTest, AWindowAppThatDoesNotStartIsTold) {
  LinksRig rig;
  // Replaces the rig's entry. The entry is still found by name and only its program is missing, so
  // this is a different failure from the one above.
  rig.dir.write("data/applications/org.example.menu.desktop",
                "[Desktop Entry]\nType=Application\nName=Merovane\nExec=" +
                    (rig.dir / "no-such-window-app").string() + "\n");
  rig.links().open_window_app(std::nullopt);
  ASSERT_TRUE(iterate_until(g_main_context_default(), [&] { return !rig.told.empty(); }, 20s));
  ASSERT_EQ(rig.told.size(), 1u);
  // Only the fixed beginning is compared; the reason that follows is not pinned down.
  EXPECT_TRUE(rig.told[0].starts_with("The Merovane window app did not open: ")) << rig.told[0];
  EXPECT_TRUE(rig.started().empty());

  // One that starts tells nothing.
  LinksRig fine;
  fine.links().open_window_app(std::nullopt);
  fine.spin_until_ready();
  EXPECT_TRUE(fine.told.empty());
}

TEST(AppLinksTest, QuitAllPostsQuitAppThenEnds) {
  LinksRig rig;
  auto links = rig.links();
  // The terminate callback only sets a flag, so the test process goes on and can look at the
  // signal file.
  links.quit_all();
  EXPECT_TRUE(fs::exists(rig.dir / "run/signals/S.quitApp"));
  EXPECT_TRUE(rig.terminated);
}

}  // namespace
}  // namespace merovane::menubar
