/*
 * Works out from the executable's path alone which layout the app runs from, and derives its
 * identity and helper paths from that. of_executable fills the fields, reading Info.json for an
 * ".app" and the compiled-in build identity for an install prefix. host and helper then work
 * purely on the stored path text, so they never touch the disk.
 */
#include "menubar/bundle.h"

#include <nlohmann/json.hpp>

#include "core/build.h"
#include "core/fs/atomic_file.h"

namespace merovane::menubar {

namespace {

bool is_app(const std::filesystem::path& p) { return p.extension() == ".app"; }

std::optional<std::string> string_key(const nlohmann::json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

AppBundle AppBundle::of_executable(const std::filesystem::path& executable) {
  AppBundle b;
  b.executable = executable;
  std::filesystem::path macos = executable.parent_path();
  std::filesystem::path contents = macos.parent_path();
  std::filesystem::path app = contents.parent_path();
  // For "/opt/M.app/Contents/MacOS/x" the three parents are MacOS, Contents and M.app, and all
  // three must fit.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || !is_app(app)) {
    if (macos.filename() == "bin") {
      const auto id = core::build::build_id();
      // Here the names mislead: for "/opt/m/bin/x", `macos` is "/opt/m/bin" and `contents` is the
      // prefix "/opt/m".
      b.bundle = contents;
      b.installed = true;
      b.identifier = std::string(kInstalledAgentIdentifier);
      b.short_version = id.semver;
      b.build_version = id.text();
    }
    // In neither layout, only the executable is set, so helper and host give none.
    return b;
  }
  // Set before Info.json is read, so a missing or broken file costs the identity but not the
  // helper paths.
  b.bundle = app;
  auto text = core::fs::read_file(contents / "Info.json");
  if (!text) return b;
  // With exceptions off, bad JSON yields a discarded value, which the object test below turns
  // away.
  auto info = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) return b;
  b.identifier = string_key(info, "CFBundleIdentifier");
  b.short_version = string_key(info, "CFBundleShortVersionString");
  b.build_version = string_key(info, "CFBundleVersion");
  return b;
}

AppBundle AppBundle::current() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return of_executable(exe);
}

std::optional<std::filesystem::path> AppBundle::host() const {
  if (!bundle) return std::nullopt;
  const std::string text = bundle->string();
  // The marker starts with a slash, so "/a/H.app/Contents/Library/LoginItems/G.app" is cut to
  // "/a/H.app".
  auto at = text.find(kLoginItemsMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::filesystem::path(text.substr(0, at));
}

std::optional<std::filesystem::path> AppBundle::helper(std::string_view name) const {
  // Must come first: an install prefix normally has no ".app" ending and would be refused by the
  // next test.
  if (installed) return executable.parent_path() / std::string(name);
  if (!bundle || !is_app(*bundle)) return std::nullopt;
  const std::string text = bundle->string();
  if (text.find(kLoginItemsMarker) != std::string::npos) {
    auto h = host();
    // A login item whose host is not an ".app" gets none; it does not fall back to its own Helpers
    // folder.
    if (!h || !is_app(*h)) return std::nullopt;
    return *h / "Contents" / "Helpers" / std::string(name);
  }
  return *bundle / "Contents" / "Helpers" / std::string(name);
}

std::string AppBundle::version_text() const { return short_version.value_or("?"); }

}  // namespace merovane::menubar
