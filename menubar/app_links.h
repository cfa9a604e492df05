#pragma once
// Hand-offs to the window app: open it (at a section or a machine, or without a target), and
// quit both apps. The window app is the ".app" bundle this app sits in as a login item, when
// that bundle carries this app's identifier without ".agent"; otherwise the desktop entry
// "<identifier>.desktop" in the XDG data folders. It is opened through GIO with the forwarded
// variables and the target's; when a copy already runs, that copy hears "openWindow" and reads
// the target from the shared settings instead.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/bundle.h"

namespace merovane::menubar {

class SettingsStore;

struct DeepLink {
  enum class Kind : std::uint8_t { section, machine };
  Kind kind = Kind::section;
  std::string value;

  static DeepLink section(std::string name) { return {Kind::section, std::move(name)}; }
  static DeepLink machine(std::string id) { return {Kind::machine, std::move(id)}; }
  /// "section:<name>" or "machine:<id>".
  std::string target_text() const;
  /// MEROVANE_OPEN_SECTION (and MEROVANE_OPEN_MACHINE for a machine).
  std::map<std::string, std::string> environment() const;
  bool operator==(const DeepLink&) const = default;
};

/// What the user is told when "Open Merovane…" finds no window app.
extern const std::string_view kNoWindowApp;

/// The variables handed on to the window app, in order.
inline constexpr std::array<const char*, 6> kForwardedVariables = {
    "MEROVANE_COORD_SOCKET",  "MEROVANE_HOME",          "MEROVANE_SETTINGS_SUITE",
    "MEROVANE_UI_TESTING",    "MEROVANE_NO_LOGIN_ITEM", "MEROVANE_DISABLE_UPDATER"};

/// The forwarded variables present in `environment`, an empty value included.
std::map<std::string, std::string> forwarded_environment(
    const std::map<std::string, std::string>& environment);

/// The window app around the bundle `bundle` (four folders up), when it is an ".app" whose
/// identifier is `own_identifier` without a final ".agent".
std::optional<std::filesystem::path> containing_app(const std::filesystem::path& bundle,
                                                    std::string_view own_identifier);

/// `identifier` without a final ".agent".
std::string window_app_identifier(std::string_view own_identifier);

/// "<identifier>.desktop" in "$XDG_DATA_HOME/applications" (default "~/.local/share"), then
/// in each folder of $XDG_DATA_DIRS (default "/usr/local/share:/usr/share").
std::optional<std::filesystem::path> find_desktop_entry(
    std::string_view identifier, const std::map<std::string, std::string>& environment);

/// A new random UUID in upper-case canonical form.
std::string new_nonce();

/// Where the window app was found.
struct WindowAppPlace {
  /// The containing ".app" bundle, or none.
  std::optional<std::filesystem::path> bundle;
  /// The desktop entry file, or none.
  std::optional<std::filesystem::path> desktop_entry;
};

class AppLinks {
 public:
  struct Deps {
    AppBundle self;
    SettingsStore* settings = nullptr;
    std::filesystem::path signal_dir;
    std::string suite;
    /// This process's environment (forwarding and the desktop lookup read it).
    std::map<std::string, std::string> environment;
    /// Whether a copy of the window app with this identifier runs already (process scan).
    std::function<bool(std::string_view identifier)> window_app_running;
    /// Ends this app the normal way.
    std::function<void()> terminate;
    /// Shows the user, in a sentence, why the window app did not open (the tray's own
    /// message); a click that opens nothing must not look like a click that was lost.
    std::function<void(const std::string& text)> tell;
  };
  explicit AppLinks(Deps deps);

  std::optional<WindowAppPlace> window_app() const;
  /// Writes the target (when given) and its nonce, posts "openWindow", then opens the window
  /// app unless a copy runs. Failures are logged and told (`Deps::tell`).
  void open_window_app(const std::optional<DeepLink>& target);
  /// Posts "quitApp", then ends this app.
  void quit_all();

 private:
  Deps deps_;
};

/// Whether a process whose executable lies in a bundle with `identifier` runs (/proc).
bool window_app_running_in_proc(std::string_view identifier);

}  // namespace merovane::menubar
