#pragma once
// The GTK tests run twice: outside, each starts a private X server and session bus (xvfb-run,
// dbus-run-session) around a fresh copy of this program, which runs the test inside them.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menubar/gtk/tray_gtk.h"
#include "menubar/main_loop.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar::xvfb {

constexpr const char* kInside = "MEROVANE_TRAY_GTK_INSIDE";

inline bool inside() { return std::getenv(kInside) != nullptr; }

/// Runs `test` of this program under Xvfb (an 800x600 screen) and a private session bus. The
/// tables of tray states take seconds, a minute on a loaded machine and over two beside a busy
/// loop per processor; the limit is only that of a hung run, below the test's own in ctest
/// (TIMEOUT 600 in tests/CMakeLists.txt) so that a hung run still says what it printed.
inline void run_inside(const std::string& test) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = merovane::testing::run(
      {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", "dbus-run-session", "--", self,
       "--gtest_filter=" + test},
      {{kInside, "1"}}, "/dev/null", std::chrono::minutes(8));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

/// The texts the tray's widgets should carry for `s`, in order.
inline std::vector<std::string> expected_labels(const TrayState& s) {
  std::vector<std::string> out;
  for (const auto& e : tray_entries(s)) {
    if (e.kind != TrayEntry::Kind::empty) out.push_back(widget_label(e));
  }
  return out;
}

/// Waits until `window` has taken the height its rows ask for at its width, the X server holds
/// that size, and a paint at that size has reached the server: only then does a screenshot
/// show what the widgets say. False when that does not happen within 20 s.
inline bool wait_painted(GtkWidget* window) {
  bool drawn = false;
  auto on_draw = +[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return FALSE;
  };
  gulong id = g_signal_connect_after(window, "draw", G_CALLBACK(on_draw), &drawn);
  auto settled = [&] {
    GdkWindow* shown = gtk_widget_get_window(window);
    if (!shown || !gtk_widget_get_mapped(window) || !gdk_window_is_viewable(shown)) return false;
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    int min = 0, natural = 0;
    gtk_widget_get_preferred_height_for_width(window, width, &min, &natural);
    return gdk_window_get_width(shown) == width && gdk_window_get_height(shown) == height &&
           height == min;
  };
  bool ok = iterate_until(g_main_context_default(), settled, std::chrono::seconds(20));
  if (ok) {
    gtk_widget_queue_draw(window);
    ok = iterate_until(g_main_context_default(), [&] { return drawn; }, std::chrono::seconds(20));
  }
  g_signal_handler_disconnect(window, id);
  gdk_display_sync(gtk_widget_get_display(window));
  return ok;
}

/// A copy of the real app in the bundle "a/MerovaneAgent.app" under `dir`, with bundle
/// identifier `identifier`, and the private runtime folder "run" beside it; the bundle's path.
inline std::filesystem::path agent_bundle(const merovane::testing::TempDir& dir,
                                          const std::string& identifier) {
  std::filesystem::path app = dir / "a/MerovaneAgent.app";
  std::filesystem::create_directories(app / "Contents/MacOS");
  std::filesystem::copy_file(MEROVANE_AGENT_PATH, app / "Contents/MacOS/MerovaneAgent");
  dir.write("a/MerovaneAgent.app/Contents/Info.json",
            R"({"CFBundleIdentifier":")" + identifier + R"(","CFBundleShortVersionString":"0.0.1"})");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  return app;
}

/// Starts the app of `bundle` on the folders under `dir`, with settings suite "S" and no
/// coordinator to reach, and `more` on top; its output in "app.log" and "app.err".
inline pid_t start_agent(const merovane::testing::TempDir& dir, const std::filesystem::path& bundle,
                         merovane::testing::EnvOverrides more = {}) {
  more.emplace("XDG_CONFIG_HOME", (dir / "config").string());
  more.emplace("XDG_RUNTIME_DIR", (dir / "run").string());
  more.emplace("MEROVANE_SETTINGS_SUITE", "S");
  more.emplace("MEROVANE_COORD_SOCKET", (dir / "none.sock").string());
  merovane::testing::StartOptions opts;
  opts.env = merovane::testing::make_env(more);
  opts.stdout_path = dir / "app.log";
  opts.stderr_path = dir / "app.err";
  return merovane::testing::start_process({(bundle / "Contents/MacOS/MerovaneAgent").string()},
                                          opts);
}

/// Waits until this process's tray item answers on the session bus (`on_bus`), which it does
/// once the indicator library holds its connection: a watcher started after that finds the item
/// ready. Or waits until no item answers any more: a tray gone, the next one can put its own
/// there. False when that does not happen within 20 s.
inline bool wait_item(bool on_bus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  struct Probe {
    bool pending = false;
    std::optional<bool> answered;
  } probe;
  auto settled = [&] {
    if (probe.pending) return false;
    if (probe.answered == on_bus) return true;
    probe.pending = true;
    // The library's object path for the item "merovane". The call is answered by this very
    // process, so it is made asynchronously and the main context turned meanwhile.
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), "/org/ayatana/NotificationItem/merovane",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Probe*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          p->pending = false;
          p->answered = reply != nullptr;
          if (reply) g_variant_unref(reply);
        },
        &probe);
    return false;
  };
  bool ok = iterate_until(g_main_context_default(), settled, std::chrono::seconds(20));
  // An unanswered call still holds the probe: let it end before the probe goes.
  iterate_until(g_main_context_default(), [&] { return !probe.pending; }, std::chrono::seconds(20));
  g_object_unref(bus);
  return ok;
}

inline void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace merovane::menubar::xvfb
