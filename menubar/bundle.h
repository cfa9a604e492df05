#pragma once
// Where this app sits on disk. Bundles are plain directories laid out as on the Mac:
//
//   Merovane.app/Contents/Info.json
//   Merovane.app/Contents/Helpers/{merovane,merovane-coordinator}
//   Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app/Contents/MacOS/MerovaneAgent
//   Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app/Contents/Info.json
//
// The own bundle is the ".app" directory three levels above the running executable; a program
// run from the build tree has none. Info.json holds the Info keys the app reads
// ("CFBundleIdentifier", "CFBundleShortVersionString").

#include <filesystem>
#include <optional>
#include <string>

namespace merovane::menubar {

/// The folder inside a host app that holds its login-item apps.
inline constexpr std::string_view kLoginItemsMarker = "/Contents/Library/LoginItems/";

struct AppBundle {
  /// The running executable (for telling a hard link to it apart from another program).
  std::filesystem::path executable;
  /// The ".app" directory, when the executable sits in one.
  std::optional<std::filesystem::path> bundle;
  /// Info keys; none when the bundle or the key is missing or not a string.
  std::optional<std::string> identifier;
  std::optional<std::string> short_version;
  /// "CFBundleVersion", the build.
  std::optional<std::string> build_version;

  /// The bundle of `executable`: the directory three levels up when its name ends in ".app"
  /// and the executable lies in its "Contents/MacOS".
  static AppBundle of_executable(const std::filesystem::path& executable);
  /// The bundle of this process (/proc/self/exe).
  static AppBundle current();

  /// "Contents/Helpers/<name>" of the host app (when this app is a login item of an ".app") or
  /// of this app; none for a bundle-less run or a host that is not an ".app". Existence is not
  /// looked at.
  std::optional<std::filesystem::path> helper(std::string_view name) const;
  /// The host app's bundle when this app is one of its login items.
  std::optional<std::filesystem::path> host() const;
  /// This app's version for comparisons: the short version string, or "?".
  std::string version_text() const;
};

}  // namespace merovane::menubar
