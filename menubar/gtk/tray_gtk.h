#pragma once
// The tray on GTK3: a StatusNotifierItem (libayatana-appindicator3) whose GtkMenu holds one
// item per entry of the tray list, and, when no StatusNotifierWatcher is on the session bus, a
// small window with the same rows that minimises when closed. Icons and status dots are drawn
// with cairo in the colours the tray model gives. Everything runs on the GTK main context.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "menubar/tray.h"
#include "menubar/tray_actions.h"

typedef struct _GtkWidget GtkWidget;

namespace merovane::menubar {

/// What a widget of the tray shows as its text, for one entry: its accessible name too.
std::string widget_label(const TrayEntry& entry);

class GtkTray {
 public:
  /// `state` is read each time the tray is redrawn; `handlers` run the rows' actions.
  GtkTray(std::function<TrayState()> state, TrayHandlers handlers, std::filesystem::path icon_dir);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  /// Puts the tray's item on the session bus, passive, and starts watching the bus for a
  /// StatusNotifierWatcher; until one is known, and whenever none is, the fallback window is
  /// shown.
  void start();
  /// Rebuilds the rows and the icon from the current state.
  void refresh();

  bool window_shown() const;
  /// The fallback window (null while the indicator is in use).
  GtkWidget* window() const;
  /// The texts of the rows as drawn, in order (the window's, else the menu's): each widget's
  /// accessible name.
  std::vector<std::string> labels() const;
  /// Clicks the row at `index` of the current list, as the user would.
  void click(std::size_t index);

  /// Shows `text` in a small message window of its own titled `title`, which the user closes;
  /// a newer message takes the place of one still shown.
  void tell(const std::string& title, const std::string& text);

  /// One drawn item of the fallback window.
  struct WindowRow {
    /// Its position in the tray list.
    std::size_t index = 0;
    GtkWidget* widget = nullptr;
    /// The coloured circle of a status line (header, machine, stale fleet), else null.
    GtkWidget* dot = nullptr;
  };
  /// The window's items in list order (empty while the indicator is in use).
  std::vector<WindowRow> window_rows() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Draws the label's icon as a 22-pixel PNG into `dir` and returns its name (without ".png").
std::string draw_tray_icon(const TrayLabel& label, const std::filesystem::path& dir);

}  // namespace merovane::menubar
