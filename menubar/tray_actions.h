#pragma once
// What a clicked tray row does, apart from any toolkit: the toolkit layer calls `perform` with
// the entry behind the widget.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "menubar/app_links.h"
#include "menubar/tray.h"

namespace merovane::menubar {

struct TrayHandlers {
  /// `AppModel::run` with the row's words.
  std::function<void(std::vector<std::string>)> run;
  std::function<void(const std::optional<DeepLink>&)> open_window;
  std::function<void()> check_updates;
  std::function<void()> quit;
};

inline void perform(const TrayEntry& entry, const TrayHandlers& h) {
  switch (entry.action) {
    case TrayAction::none: return;
    case TrayAction::run:
      if (h.run) h.run(entry.args);
      return;
    case TrayAction::open_machines:
      if (h.open_window) h.open_window(DeepLink::section("machines"));
      return;
    case TrayAction::open_window:
      if (h.open_window) h.open_window(std::nullopt);
      return;
    case TrayAction::check_updates:
      if (h.check_updates) h.check_updates();
      return;
    case TrayAction::quit:
      if (h.quit) h.quit();
      return;
  }
}

}  // namespace merovane::menubar
