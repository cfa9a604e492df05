#pragma once
// The GTK tests run twice: outside, each starts a private X server and session bus (xvfb-run,
// dbus-run-session) around a fresh copy of this program, which runs the test inside them.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "menubar/gtk/tray_gtk.h"
#include "menubar/main_loop.h"
#include "tests/support/process.h"

namespace merovane::menubar::xvfb {

constexpr const char* kInside = "MEROVANE_TRAY_GTK_INSIDE";

inline bool inside() { return std::getenv(kInside) != nullptr; }

/// Runs `test` of this program under Xvfb (an 800x600 screen) and a private session bus. The
/// tables of tray states take seconds; two minutes is only the limit of a hung run.
inline void run_inside(const std::string& test) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = merovane::testing::run(
      {"xvfb-run", "-a", "-s", "-screen 0 800x600x24", "dbus-run-session", "--", self,
       "--gtest_filter=" + test},
      {{kInside, "1"}}, "/dev/null", std::chrono::minutes(2));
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

inline void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace merovane::menubar::xvfb
