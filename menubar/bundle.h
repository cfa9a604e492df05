#pragma once
// Where this app sits on disk. Bundles are plain directories laid out as on the Mac:
//
//   Merovane.app/Contents/Info.json
//   Merovane.app/Contents/Helpers/{merovane,merovane-coordinator}
//   Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app/Contents/MacOS/MerovaneAgent
//   Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app/Contents/Info.json
//
// The own bundle is the ".app" directory three levels above the running executable. Info.json
// holds the Info keys the app reads ("CFBundleIdentifier", "CFBundleShortVersionString").
//
// On Linux the app is installed, not bundled: its "bundle" is the install prefix,
//
//   <prefix>/bin/{MerovaneAgent,merovane-coordinator,merovaned,merovane-shim}
//
// the helpers are its siblings in the same bin/, and its identifier and version are the ones
// compiled into it (the build identity). The build tree puts its programs in one bin/ too, so a
// run from there behaves as a run from an install of that tree.

#include <filesystem>
#include <optional>
#include <string>

namespace merovane::menubar {

/// The folder inside a host app that holds its login-item apps.
inline constexpr std::string_view kLoginItemsMarker = "/Contents/Library/LoginItems/";

/// The identifier of an installed (prefix) app: the window app's with ".agent" after it.
inline constexpr std::string_view kInstalledAgentIdentifier = "com.tarmund.merovane.menu.agent";
/// The app's program within an install prefix.
inline constexpr std::string_view kInstalledAgentSuffix = "/bin/MerovaneAgent";

struct AppBundle {
  /// The running executable (for telling a hard link to it apart from another program).
  std::filesystem::path executable;
  /// The ".app" directory, when the executable sits in one; the install prefix, when it sits
  /// in a "bin" folder (see `installed`).
  std::optional<std::filesystem::path> bundle;
  /// The bundle is an install prefix: helpers are siblings, the identity is compiled in.
  bool installed = false;
  /// Info keys; none when the bundle or the key is missing or not a string.
  std::optional<std::string> identifier;
  std::optional<std::string> short_version;
  /// "CFBundleVersion", the build.
  std::optional<std::string> build_version;

  /// The bundle of `executable`: the directory three levels up when its name ends in ".app"
  /// and the executable lies in its "Contents/MacOS"; otherwise, when the executable lies in a
  /// folder named "bin", the install prefix above it with this build's identity.
  static AppBundle of_executable(const std::filesystem::path& executable);
  /// The bundle of this process (/proc/self/exe).
  static AppBundle current();

  /// "Contents/Helpers/<name>" of the host app (when this app is a login item of an ".app") or
  /// of this app; "<name>" beside the executable for an installed app; none for a bundle-less
  /// run or a host that is not an ".app". Existence is not looked at.
  std::optional<std::filesystem::path> helper(std::string_view name) const;
  /// The host app's bundle when this app is one of its login items.
  std::optional<std::filesystem::path> host() const;
  /// This app's version for comparisons: the short version string, or "?".
  std::string version_text() const;
};

}  // namespace merovane::menubar
