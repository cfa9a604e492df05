// A second process for the menu-bar tests: writes settings keys into a suite, or posts a
// signal, through the same code the app uses, so tests see what another app's writes and posts
// do to this one.
//
//   menubar_peer set <config dir> <suite> <key prefix> <count>
//   menubar_peer post <signal dir> <suite> <signal case name>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "menubar/app_signals.h"
#include "menubar/settings_store.h"

namespace mb = merovane::menubar;

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "set") {
    mb::SettingsStore store(argv[2], argv[3], "fallback");
    int count = std::atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
      std::string key = std::string(argv[4]) + "." + std::to_string(i);
      if (auto err = store.set(key, mb::SettingValue(std::string("v") + std::to_string(i)))) {
        std::fprintf(stderr, "menubar_peer: %s\n", err->c_str());
        return 1;
      }
    }
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "post") {
    for (int s = 0; s <= static_cast<int>(mb::Signal::mirrorChanged); ++s) {
      auto signal = static_cast<mb::Signal>(s);
      if (mb::case_name(signal) != argv[4]) continue;
      if (auto err = mb::post_signal(argv[2], argv[3], signal)) {
        std::fprintf(stderr, "menubar_peer: %s\n", err->c_str());
        return 1;
      }
      return 0;
    }
  }
  std::fprintf(stderr, "usage: menubar_peer set DIR SUITE PREFIX COUNT | post DIR SUITE SIGNAL\n");
  return 64;
}
