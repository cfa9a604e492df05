/*
 * Runs the GTK tray on a virtual X display, first as an object inside the test process and then as
 * the whole agent program started from a bundle. The TrayGtkTest cases are launchers that rerun
 * one TrayGtkInside case within the session, and those cases skip themselves anywhere else. Menu
 * clicks come from a separate watcher process, which writes the labels it read to a file that the
 * tests poll. The agent tests share one order: start the watcher, wait for its "watching" line,
 * start the agent, check what it did, post quitAgent, then wait for both processes.
 */
#include "menubar/gtk/tray_gtk.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <optional>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "menubar/app_links.h"
#include "menubar/app_signals.h"
#include "menubar/main_loop.h"
#include "menubar/settings_store.h"
#include "menubar/tray.h"
#include "proto/ui.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_listener.h"
#include "tests/menubar_gtk/xvfb_session.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
using namespace xvfb;
namespace fs = std::filesystem;

WorkerView live(std::string id, std::string host) {
  WorkerView w;
  w.id = std::move(id);
  w.link = "live";
  w.enabled = true;
  w.host = std::move(host);
  w.jobs_running = 0;
  w.slots = 4;
  return w;
}

/// The tray of the golden case "on_update_two_workers".
TrayState golden_state() {
  // These fields must stay in step with the golden file. FallbackWindow compares the text of this
  // state with it in full and stops before it builds a tray if they differ.
  auto snap = std::make_shared<UiSnapshot>();
  snap->schema = 1;
  snap->switch_view.mode = "on";
  snap->workers = {live("mini", "192.168.1.4"), live("studio", "studio.local")};
  TrayState s;
  s.snapshot = snap;
  s.mode = "on";
  s.headline = "Merovane: ON";
  s.update = "1.4.0 (812)";
  s.update_unseen = true;
  s.key_present = true;
  return s;
}

// Turns each handler call into one line, in order of arrival, so a test can compare a whole click
// sequence with a list. The handlers hold a pointer to this object, so it must outlive the tray
// that uses them.
struct Recorder {
  std::vector<std::string> seen;
  // Without links an open request is only noted; with links it is also passed on and really tries
  // to launch the window app.
  TrayHandlers handlers(AppLinks* links = nullptr) {
    TrayHandlers h;
    h.run = [this](std::vector<std::string> words) {
      std::string line = "run";
      for (auto& w : words) line += " " + w;
      seen.push_back(line);
    };
    h.open_window = [this, links](const std::optional<DeepLink>& t) {
      // A request without a target is noted as plain "open", one with a target as, for example,
      // "open section:machines".
      seen.push_back(t ? "open " + t->target_text() : "open");
      if (links) links->open_window_app(t);
    };
    h.check_updates = [this] { seen.push_back("check"); };
    h.quit = [this] { seen.push_back("quit"); };
    return h;
  }
};

// Inside the session the launchers do nothing, so running both suites there does not start a
// second session.
TEST(TrayGtkTest, FallbackWindowWithoutWatcher) { if (!inside()) run_inside("TrayGtkInside.FallbackWindow"); }
TEST(TrayGtkTest, MenuThroughTestWatcher) { if (!inside()) run_inside("TrayGtkInside.MenuThroughWatcher"); }
TEST(TrayGtkTest, AppMenuRunsTheClient) { if (!inside()) run_inside("TrayGtkInside.AppMenuRunsTheClient"); }
TEST(TrayGtkTest, AppSaysWhyOpenOpensNothing) {
  if (!inside()) run_inside("TrayGtkInside.AppSaysWhyOpenOpensNothing");
}
TEST(TrayGtkTest, AppShowsTheCoordinatorOfItsHome) {
  if (!inside()) run_inside("TrayGtkInside.AppShowsTheCoordinatorOfItsHome");
}

// With no watcher on the bus the tray has to show its own window. The test follows that window
// from text to pixels, then through a close request and a row click.
TEST(TrayGtkInside, FallbackWindow) {
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayGtkTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  TrayState state = golden_state();
  // The same tray as the golden file.
  std::ifstream golden(fs::path(MEROVANE_SOURCE_DIR) / "tests/menubar/golden/on_update_two_workers.txt");
  std::stringstream want;
  want << golden.rdbuf();
  ASSERT_EQ(tray_text(state), want.str());

  Recorder rec;
  GtkTray tray([&] { return state; }, rec.handlers(), dir / "icons");
  tray.start();
  // The tray does its work on the default main context, so the test has to iterate that loop; just
  // sleeping would leave the window unshown.
  ASSERT_TRUE(iterate_until(g_main_context_default(), [&] { return tray.window_shown(); }, 20s));
  ASSERT_TRUE(wait_painted(tray.window()));
  EXPECT_EQ(tray.labels(), expected_labels(state));

  fs::path shot = dir / "shot.png";
  auto grab = merovane::testing::run({"import", "-window", "root", shot.string()});
  ASSERT_EQ(grab.status, 0) << grab.err;
  // "%k" prints the number of distinct colours in the screenshot. A blank screen gives 1, so
  // anything above 1 means something was really drawn.
  auto colours = merovane::testing::run({"convert", shot.string(), "-format", "%k", "info:"});
  ASSERT_EQ(colours.status, 0) << colours.err;
  EXPECT_GT(std::stoi(colours.out), 1) << "the screen is one colour";

  // Closing the window minimises it: the app goes on.
  gtk_window_close(GTK_WINDOW(tray.window()));
  // gtk_window_close only queues the request. The loop has to run first, or the next check would
  // look at a window that has not been asked to close yet.
  pump();
  EXPECT_TRUE(tray.window_shown());
  EXPECT_TRUE(rec.seen.empty());

  // The rows act as their entries say.
  auto entries = tray_entries(state);
  // A click takes the index of the entry, so the row is looked up by its label and the test does
  // not depend on its position.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].label == "Turn off (drain)") tray.click(i);
  }
  EXPECT_EQ(rec.seen, std::vector<std::string>{"run off --reason menubar"});
}

TEST(TrayGtkInside, MenuThroughWatcher) {
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayGtkTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  // A stand-in window app found by its desktop entry.
  fs::path exe = dir / "apps/Merovane.app/Contents/MacOS/Merovane";
  fs::create_directories(exe.parent_path());
  fs::copy_file(WINDOW_APP_STAND_IN_PATH, exe);
  // The window app's identifier is the agent's without its ".agent" ending: org.example.menu.agent
  // looks for org.example.menu. The bundle's identifier and the desktop entry's file name both
  // have to match that.
  dir.write("apps/Merovane.app/Contents/Info.json", R"({"CFBundleIdentifier":"org.example.menu"})");
  dir.write("data/applications/org.example.menu.desktop",
            "[Desktop Entry]\nType=Application\nName=Merovane\nExec=" + exe.string() + "\n");
  fs::path window_log = dir / "window.log";
  ::setenv("STAND_IN_WINDOW_LOG", window_log.c_str(), 1);
  SettingsStore settings(dir / "config", "S", "S");
  // A set result here is an error, so false means the value was stored. The same holds for
  // post_signal further down.
  ASSERT_FALSE(settings.set("defaultPauseDuration", SettingValue(std::string("3h"))));

  AppLinks::Deps deps;
  deps.self.identifier = "org.example.menu.agent";
  deps.settings = &settings;
  deps.signal_dir = dir / "run/signals";
  deps.suite = "S";
  deps.environment = {{"XDG_DATA_DIRS", (dir / "data").string()},
                      {"HOME", (dir / "home").string()},
                      {"MEROVANE_HOME", ""}};
  // Reporting that no window app runs makes both open clicks launch a process, which is why two
  // "ready" lines are expected later.
  deps.window_app_running = [](std::string_view) { return false; };
  AppLinks links(std::move(deps));

  auto snap = std::make_shared<UiSnapshot>();
  snap->schema = 1;
  snap->switch_view.mode = "on";
  LatchView latch;
  latch.key = "k1";
  latch.headline = "mini needs you";
  snap->latches = {latch};
  TrayState state;
  state.snapshot = snap;
  state.mode = "on";
  state.needs_you_count = 1;
  state.pause = default_pause(settings);  // the stored "3h" reads as "2h"

  // The watcher comes once the tray's item is on the bus and leaves once it has clicked; the
  // tray then rightly falls back to its window: whether the indicator was in use is read as the
  // first click (a "run" row) arrives.
  Recorder rec;
  TrayHandlers handlers = rec.handlers(&links);
  std::optional<bool> window_at_first_click;
  GtkTray* shown = nullptr;
  // The capture copies the recording handler before the assignment replaces it. The wrapper can
  // therefore note the window state once, on the first run row, and still record every such click.
  handlers.run = [&, record = handlers.run](std::vector<std::string> words) {
    if (!window_at_first_click && shown) window_at_first_click = shown->window_shown();
    record(std::move(words));
  };
  GtkTray tray([&] { return state; }, handlers, dir / "icons");
  shown = &tray;
  tray.start();
  ASSERT_TRUE(wait_item(true));
  fs::path out = dir / "watcher.out";
  merovane::testing::OwnedChild watcher(merovane::testing::start_process(
      {SNI_WATCHER_PATH, out.string(), "--click", "Turn off (drain)", "--click",
       "Pause for 2 hours", "--click", "mini needs you", "--click", "Open Merovane\u2026"}));
  ASSERT_TRUE(watcher);
  // The clicks arrive over the bus and are served by this process's main loop, so it must keep
  // turning until all four are recorded. On a timeout the watcher's output is printed.
  ASSERT_TRUE(iterate_until(g_main_context_default(), [&] {
    return rec.seen.size() >= 4;
  }, 30s)) << core::fs::read_file(out).value_or("");
  // False means the first click came while the fallback window was hidden, so through the exported
  // menu. An empty optional, meaning no run click at all, fails too.
  EXPECT_EQ(window_at_first_click, std::optional<bool>(false));
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"run off --reason menubar", "run pause 2h",
                                                "open section:machines", "open"}));

  // The exported menu has the tray's labels.
  std::vector<std::string> exported;
  std::istringstream lines(core::fs::read_file(out).value_or(""));
  std::string line;
  // The file holds "watching", then one label per line, then "layout". Reading stops at that
  // marker so that later output is not taken for labels.
  while (std::getline(lines, line) && line != "layout") {
    if (line != "watching") exported.push_back(line);
  }
  EXPECT_EQ(exported, expected_labels(state));

  // The latch row wrote its target with a nonce and opened the window app at Machines; "Open
  // Merovane…" wrote no target of its own.
  EXPECT_EQ(settings.get_string("window.target"), "section:machines");
  EXPECT_TRUE(settings.get_string("window.targetNonce"));
  EXPECT_TRUE(fs::exists(dir / "run/signals/S.openWindow"));
  std::string log;
  ASSERT_TRUE(iterate_until(g_main_context_default(), [&] {
    log = core::fs::read_file(window_log).value_or("");
    std::size_t n = 0;
    for (auto at = log.find("ready "); at != std::string::npos; at = log.find("ready ", at + 1)) ++n;
    return n >= 2;
  }, 20s));
  EXPECT_NE(log.find(" MEROVANE_OPEN_SECTION=machines\n"), std::string::npos) << log;
  // The empty MEROVANE_HOME given in the dependencies must reach the launched program as an empty
  // value rather than be dropped.
  EXPECT_NE(log.find(" MEROVANE_HOME=\n"), std::string::npos) << log;
  std::istringstream ready(log);
  std::string word, pid;
  while (ready >> word) {
    if (word == "ready" && ready >> pid) {
      ::kill(std::stoi(pid), SIGKILL);
      ::waitpid(std::stoi(pid), nullptr, 0);
    }
  }
  ::unsetenv("STAND_IN_WINDOW_LOG");
  watcher.wait();
}

TEST(TrayGtkInside, AppMenuRunsTheClient) {
  // The real program in a bundle whose Helpers hold the stand-in client; its tray is read and
  // clicked through the test watcher.
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayGtkTest";
  TempDir dir;
  fs::path app = agent_bundle(dir, "org.example.e2e.agent");
  merovane::testing::StandIn cli(app / "Contents/Helpers", "merovane");
  merovane::testing::StandIn coordinator(app / "Contents/Helpers", "merovane-coordinator");
  {
    // The inner scope closes the settings store before the agent starts and reads the stored
    // value.
    SettingsStore settings(dir / "config/merovane", "S", "S");
    ASSERT_FALSE(settings.set("defaultPauseDuration", SettingValue(std::string("3h"))));
  }
  fs::path out = dir / "watcher.out";
  merovane::testing::OwnedChild watcher(merovane::testing::start_process(
      {SNI_WATCHER_PATH, out.string(), "--click", "Turn off (drain)", "--click",
       "Pause for 2 hours"}));
  ASSERT_TRUE(watcher);
  // The watcher must be on the bus before the agent starts, so that the tray finds it at once
  // instead of first showing its own window.
  ASSERT_TRUE(merovane::testing::eventually(
      [&] { return core::fs::read_file(out).value_or("").find("watching") != std::string::npos; }));

  merovane::testing::OwnedChild agent(start_agent(dir, app));
  ASSERT_TRUE(agent);
  // The menu is read once the first status poll said "on".
  bool clicked = merovane::testing::eventually([&] {
    // The client is also called for status polls, so the two clicks are searched for among all
    // calls instead of comparing the whole list. The program puts "--via app" in front of the
    // words the tray hands over.
    auto calls = cli.calls();
    bool off = false, pause = false;
    for (const auto& c : calls) {
      off |= c == "--via app off --reason menubar";
      pause |= c == "--via app pause 2h";
    }
    return off && pause;
  }, 30s);
  std::string said = core::fs::read_file(out).value_or("");
  EXPECT_TRUE(clicked) << said << "\n" << core::fs::read_file(dir / "app.log").value_or("");
  // The separator, the quit row and the end marker right after the drain row pin the tail of the
  // menu: no other row may stand between them.
  EXPECT_NE(said.find("Turn off (drain)\n---\nQuit Merovane\nlayout"), std::string::npos) << said;
  // The stored "3h" is read as "2h", so the raw value must not show up in any call to the client.
  for (const auto& c : cli.calls()) EXPECT_EQ(c.find("3h"), std::string::npos) << c;

  // quitAgent ends the app.
  ASSERT_FALSE(post_signal(dir / "run/merovane-signals", "S", Signal::quitAgent));
  // The signal has to be posted first, as this waits for the agent to end. Exit status 0 shows
  // that it quit by itself in the normal way.
  EXPECT_EQ(agent.wait(), 0);
  watcher.wait();
}

TEST(TrayGtkInside, AppSaysWhyOpenOpensNothing) {
  // The real program with no window app anywhere: "Open Merovane…", clicked through the test
  // watcher, puts up a window that says so, and the log names the program it looked for.
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayGtkTest";
  TempDir dir;
  fs::path app = agent_bundle(dir, "org.example.open.agent");
  merovane::testing::StandIn coordinator(app / "Contents/Helpers", "merovane-coordinator");
  fs::path out = dir / "watcher.out";
  merovane::testing::OwnedChild watcher(merovane::testing::start_process(
      {SNI_WATCHER_PATH, out.string(), "--click", "Open Merovane\u2026"}));
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(merovane::testing::eventually(
      [&] { return core::fs::read_file(out).value_or("").find("watching") != std::string::npos; }));
  // HOME and XDG_DATA_HOME point at places in the temporary directory without any application
  // entry, so a window app installed for the user running the test is not found there.
  merovane::testing::OwnedChild agent(start_agent(
      dir, app,
      {{"HOME", (dir / "home").string()},
       {"XDG_DATA_HOME", (dir / "no-data").string()},
       {"NO_AT_BRIDGE", "1"}}));
  ASSERT_TRUE(agent);
  // Both output files are joined, so the checks do not depend on which stream a message went to.
  const auto app_log = [&] {
    return core::fs::read_file(dir / "app.log").value_or("") +
           core::fs::read_file(dir / "app.err").value_or("");
  };
  EXPECT_TRUE(merovane::testing::eventually(
      [&] {
        return app_log().find("no window app to open: org.example.open is not installed") !=
               std::string::npos;
      },
      30s))
      << core::fs::read_file(out).value_or("") << "\n" << app_log();
  // The two messages share their beginning. Only the one that names the missing identifier may
  // appear.
  EXPECT_EQ(app_log().find("no window app to open for"), std::string::npos) << app_log();
  // The message window, found by its title (the watcher leaves once it has clicked, and the
  // tray's own window comes back beside it), drawn, not only mapped.
  fs::path shot = dir / "told.png";
  std::string info;
  EXPECT_TRUE(merovane::testing::eventually(
      [&] {
        auto shown = merovane::testing::run({"xwininfo", "-name", "Merovane window app"});
        info = shown.out + shown.err;
        const auto at = info.find("Window id: ");
        // Until a window with that title exists, xwininfo fails. IsViewable appears only once the
        // window and its parents are mapped, so anything less means try again.
        if (shown.status != 0 || at == std::string::npos ||
            info.find("IsViewable") == std::string::npos) {
          return false;
        }
        // "Window id: " is 11 characters long, so the id starts at that offset and runs to the
        // next space: "Window id: 0x60000a (more)" gives 0x60000a.
        const std::string id = info.substr(at + 11, info.find(' ', at + 11) - at - 11);
        if (merovane::testing::run({"import", "-window", id, shot.string()}).status != 0) {
          return false;
        }
        auto colours = merovane::testing::run({"convert", shot.string(), "-format", "%k", "info:"});
        // atoi gives 0 for output that is not a number, which leads to another try; stoi would
        // throw and end the test.
        return colours.status == 0 && std::atoi(colours.out.c_str()) > 1;
      },
      30s))
      << info << "\n" << app_log();
  fs::create_directories(fs::path(MEROVANE_TRAY_SHOTS_DIR));
  // The picture is kept outside the temporary directory. Overwriting is needed because copy_file
  // fails when an earlier run has left the file there.
  fs::copy_file(shot, fs::path(MEROVANE_TRAY_SHOTS_DIR) / "app_open_nothing.png",
                fs::copy_options::overwrite_existing);
  ASSERT_FALSE(post_signal(dir / "run/merovane-signals", "S", Signal::quitAgent));
  EXPECT_EQ(agent.wait(), 0) << app_log();
  watcher.wait();
}

TEST(TrayGtkInside, AppShowsTheCoordinatorOfItsHome) {
  // The real program finds the coordinator where the coordinator listens, by the same rule
  // (MEROVANE_HOME, else HOME), and shows its fleet; with no command-line client anywhere it
  // looks, its row says where the client goes instead of a recipe for a source tree that is
  // not there.
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayGtkTest";
  TempDir dir;
  fs::path app = agent_bundle(dir, "org.example.home.agent");
  merovane::testing::StandIn coordinator(app / "Contents/Helpers", "merovane-coordinator");
  struct Case {
    const char* what;
    merovane::testing::EnvOverrides env;
    fs::path socket;
  };
  // The first case sets both variables to different directories, so a connection on its socket
  // proves that MEROVANE_HOME wins. The second removes it, and the path then gains a ".merovane"
  // directory below HOME.
  const Case cases[] = {
      {"MEROVANE_HOME",
       {{"MEROVANE_HOME", (dir / "m").string()}, {"HOME", (dir / "h1").string()}},
       dir / "m/run/coord.sock"},
      {"HOME", {{"MEROVANE_HOME", std::nullopt}, {"HOME", (dir / "h2").string()}},
       dir / "h2/.merovane/run/coord.sock"},
  };
  proto::ui::UiFrame frame;
  frame.seq = 1;
  frame.ts_ms = 1765000000000;
  frame.switch_view.mode = "on";
  proto::ui::WorkerView w1;
  w1.id = "w-home";
  w1.link = proto::ui::LinkState::live;
  w1.enabled = true;
  w1.claimable = true;
  frame.workers = {w1};
  // The menu of that picture, as this build draws it, without the client.
  TrayState state;
  // The frame is written to JSON and read back, so the expected state comes from the same text
  // that the agent will receive.
  state.snapshot =
      std::make_shared<UiSnapshot>(*proto::ui::read_ui_frame(proto::ui::frame_json(frame)));
  state.cli_missing = true;
  state.reachable = true;
  state.mode = "on";
  // The watcher is told how many rows the finished menu has, counted here from the same entries
  // the tray draws.
  const std::size_t rows = tray_entries(state).size();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.socket.parent_path());
    merovane::testing::UiListener listener(c.socket);
    ASSERT_TRUE(listener.ok());
    // Each round has its own output file; otherwise the second could pass on the "layout" line
    // left by the first.
    fs::path out = dir / ("watcher" + std::to_string(++n) + ".out");
    merovane::testing::OwnedChild watcher(merovane::testing::start_process(
        {SNI_WATCHER_PATH, out.string(), "--rows", std::to_string(rows)}));
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(merovane::testing::eventually([&] {
      return core::fs::read_file(out).value_or("").find("watching") != std::string::npos;
    }));
    merovane::testing::EnvOverrides env = c.env;
    // An explicit socket path inherited from the test's environment must not take part, as the
    // home rule is what is tested. The short PATH keeps out a client installed elsewhere.
    env["MEROVANE_COORD_SOCKET"] = std::nullopt;
    env["PATH"] = "/usr/bin:/bin";
    env["NO_AT_BRIDGE"] = "1";
    merovane::testing::OwnedChild agent(start_agent(dir, app, env));
    ASSERT_TRUE(agent);
    // The listener plays the coordinator and is already bound to this case's socket, so an
    // accepted connection shows that the agent worked out the same path.
    const int conn = listener.accept(std::chrono::seconds(30));
    ASSERT_GE(conn, 0) << core::fs::read_file(dir / "app.log").value_or("");
    // The newline ends the frame on the stream.
    ASSERT_TRUE(merovane::testing::send_all(conn, proto::ui::frame_json(frame) + "\n"));
    const bool laid_out = merovane::testing::eventually(
        [&] { return core::fs::read_file(out).value_or("").find("\nlayout") != std::string::npos; },
        std::chrono::seconds(30));
    const std::string said = core::fs::read_file(out).value_or("");
    EXPECT_TRUE(laid_out) << said << "\n" << core::fs::read_file(dir / "app.log").value_or("");
    // The leading line break ties the match to the start of a row, so the worker's id must open
    // its own line and be followed by the middle dot.
    EXPECT_NE(said.find("\nw-home \u00b7 "), std::string::npos) << said;
    EXPECT_NE(said.find("\n" + std::string(kInstallCliHow) + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("cmake"), std::string::npos) << said;
    // The agent is ended within the round, so the next one starts a new process with its own
    // environment and socket.
    ASSERT_FALSE(post_signal(dir / "run/merovane-signals", "S", Signal::quitAgent));
    EXPECT_EQ(agent.wait(), 0);
    watcher.wait();
  }
}

}  // namespace
}  // namespace merovane::menubar
