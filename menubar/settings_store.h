#pragma once
// The settings suite shared with the window app.
//
// A suite is one JSON object in "$XDG_CONFIG_HOME/merovane/<suite>.json". Every write takes the
// suite's lock file, reads the file afresh, changes its one key and replaces the file through a
// temporary file, so two programs writing different keys at once lose neither. Reads are cached
// and taken again only when the file changed (inode, size, modification time).

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/fs/file_cache.h"
#include "menubar/bundle.h"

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

}  // namespace merovane::menubar
