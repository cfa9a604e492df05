#pragma once
// The signals between the menu-bar app and the window app.
//
// A signal carries no payload: posting renames a fresh file to "<suite>.<signal>" in a 0700
// folder under $XDG_RUNTIME_DIR; listeners watch that folder with inotify and run their
// handlers on the main context.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/unique_fd.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace merovane::menubar {

enum class Signal : std::uint8_t {
  settings,
  openWindow,
  quitApp,
  quitAgent,
  checkForUpdates,
  updateAvailableChanged,
  mirrorChanged,
};
std::string_view case_name(Signal signal);
/// "<suite>.<case name>".
std::string signal_name(std::string_view suite, Signal signal);

/// "$XDG_RUNTIME_DIR/merovane-signals", or "/tmp/merovane-signals-<uid>" without it.
std::filesystem::path default_signal_dir();
/// Creates the folder with mode 0700 when missing; refuses one that is not a real directory
/// owned by this user with no access for others. The error is a one-line reason.
std::optional<std::string> prepare_signal_dir(const std::filesystem::path& dir);
/// Posts `signal` once; nothing waits for a receiver.
std::optional<std::string> post_signal(const std::filesystem::path& dir, std::string_view suite,
                                       Signal signal);

/// Subscriptions of this app; they end with the listener.
class SignalListener {
 public:
  SignalListener(GMainContext* context, std::filesystem::path dir, std::string suite);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  /// Runs `handler` on the main context for each post of `signal`. False (and nothing is
  /// heard) when the folder cannot be watched.
  bool listen(Signal signal, std::function<void()> handler);

 private:
  void on_events();
  GMainContext* context_;
  std::filesystem::path dir_;
  std::string suite_;
  core::sys::UniqueFd inotify_;
  GSource* source_ = nullptr;
  std::map<std::string, std::vector<std::function<void()>>> handlers_;
};

}  // namespace merovane::menubar
