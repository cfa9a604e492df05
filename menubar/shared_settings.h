#pragma once
// The settings suite shared with the window app, and the signals between the two apps.
//
// A suite is one JSON object in "$XDG_CONFIG_HOME/merovane/<suite>.json". Every write takes the
// suite's lock file, reads the file afresh, changes its one key and replaces the file through a
// temporary file, so two programs writing different keys at once lose neither. Reads are cached
// and taken again only when the file changed (inode, size, modification time).
//
// A signal carries no payload: posting renames a fresh file to "<suite>.<signal>" in a 0700
// folder under $XDG_RUNTIME_DIR; listeners watch that folder with inotify and run their
// handlers on the main context.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fs/file_cache.h"
#include "core/sys/unique_fd.h"
#include "menubar/bundle.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace merovane::menubar {

/// The identifier a bundle-less app uses, and the window app's.
inline constexpr std::string_view kWindowAppIdentifier = "com.tarmund.merovane.menu";

/// The signing account's identifier that both apps put in front of the suite name (a build
/// setting).
std::string_view app_group_prefix();

/// MEROVANE_SETTINGS_SUITE when set (its value unchanged); else the app-group prefix, ".", and
/// the bundle identifier (the window app's when there is none) without a final ".agent".
std::string suite_name_for(const AppBundle& app, const char* env_suite);
/// `suite_name_for` this process, computed once.
const std::string& suite_name();

/// A suite name that can be a file name: not empty, not "." or "..", no "/" and no NUL, at most
/// 200 bytes. Any other is refused and the app's own suite is used instead.
bool is_plain_suite_name(std::string_view name);

using SettingValue = std::variant<bool, std::string>;

class SettingsStore {
 public:
  /// The store of `suite` under `config_dir` ("$XDG_CONFIG_HOME/merovane"); a suite that is
  /// not a plain file name falls back to `fallback_suite`.
  SettingsStore(std::filesystem::path config_dir, std::string suite, std::string fallback_suite);

  /// "$XDG_CONFIG_HOME/merovane", or "~/.config/merovane".
  static std::filesystem::path default_config_dir();
  /// This process's shared store, opened once.
  static SettingsStore& shared();

  const std::filesystem::path& file() const { return file_; }
  /// Whether the requested suite was refused and the fallback is in use.
  bool fell_back() const { return fell_back_; }

  /// Values answered while the key is not stored; never written.
  void register_defaults(std::map<std::string, SettingValue> defaults);
  std::optional<SettingValue> get(std::string_view key);
  std::optional<std::string> get_string(std::string_view key);
  std::optional<bool> get_bool(std::string_view key);

  /// Sets or (none) removes one key. Blocks on the suite's lock: call it off the main thread
  /// when the other app may hold the lock long. The error is a one-line reason.
  std::optional<std::string> set(std::string_view key, std::optional<SettingValue> value);

 private:
  using Values = std::map<std::string, SettingValue, std::less<>>;

  std::filesystem::path file_;
  bool fell_back_ = false;
  /// The suite's file as last read; read again when it changed (another app's write, or ours).
  std::unique_ptr<core::fs::FileCache<Values>> values_;
  std::mutex mu_;
  Values defaults_;
};

/// The defaults registered at start, before anything reads the store.
std::map<std::string, SettingValue> factory_defaults();

/// "updates.auto": true unless a flag false is stored (absent or not a flag reads true).
bool updates_auto(SettingsStore& store);

/// The pause lengths the tray offers; any other stored value reads as "2h", so an unknown
/// length never runs under another's label and an option-like word never reaches the client.
std::string default_pause(SettingsStore& store);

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
