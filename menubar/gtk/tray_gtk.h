#pragma once
// The tray on GTK3: a StatusNotifierItem (libayatana-appindicator3) whose GtkMenu holds one
// item per entry of the tray list, and, when no StatusNotifierWatcher is on the session bus, a
// small window with the same rows that minimises when closed. Icons are drawn with cairo from
// the label model. Everything runs on the GTK main context.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menubar/tray.h"
#include "menubar/tray_actions.h"

typedef struct _GtkWidget GtkWidget;

namespace merovane::menubar {

/// What a widget of the tray shows as its text, for one entry.
std::string widget_label(const TrayEntry& entry);

class GtkTray {
 public:
  /// `state` is read each time the tray is redrawn; `handlers` run the rows' actions.
  GtkTray(std::function<TrayState()> state, TrayHandlers handlers, std::filesystem::path icon_dir);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  /// Starts watching the bus for a StatusNotifierWatcher; until one is known, and whenever
  /// none is, the fallback window is shown.
  void start();
  /// Rebuilds the rows and the icon from the current state.
  void refresh();

  bool window_shown() const;
  /// The fallback window (null while the indicator is in use).
  GtkWidget* window() const;
  /// The texts of the rows as drawn, in order (the window's, else the menu's).
  std::vector<std::string> labels() const;
  /// Clicks the row at `index` of the current list, as the user would.
  void click(std::size_t index);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Draws the label's icon as a 22-pixel PNG into `dir` and returns its name (without ".png").
std::string draw_tray_icon(const TrayLabel& label, const std::filesystem::path& dir);

}  // namespace merovane::menubar
