/*
 * Finds the window app, opens it at an optional section or machine, and asks both apps to quit. A
 * request goes out along two paths: settings plus a posted signal for a copy that already runs,
 * and environment variables through GIO for a fresh start. The target is stored before the signal
 * is posted, because a running copy reads it on hearing the signal. The launch finishes
 * asynchronously, so a late failure is reported from a callback that owns its own copy of the
 * telling function.
 */
#include "menubar/app_links.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "menubar/app_signals.h"
#include "menubar/process_scan.h"
#include "menubar/settings_store.h"
#include "menubar/single_instance.h"

namespace merovane::menubar {

namespace {

constexpr std::string_view kLinksTarget = "merovane_menubar::links";

std::string env_or(const std::map<std::string, std::string>& env, const char* name,
                   std::string fallback) {
  auto it = env.find(name);
  // A variable that is set but empty counts as unset, so the fallback applies to both.
  if (it == env.end() || it->second.empty()) return fallback;
  return it->second;
}

/// The executable of an ".app" bundle: Info.json's "CFBundleExecutable", else the bundle's
/// name without ".app".
std::filesystem::path bundle_executable(const std::filesystem::path& bundle) {
  std::string name = bundle.stem().string();
  if (auto text = core::fs::read_file(bundle / "Contents" / "Info.json")) {
    // With exceptions turned off, malformed JSON yields a discarded value that is not an object,
    // so the name taken from the bundle stays in use.
    auto info = nlohmann::json::parse(*text, nullptr, false);
    if (info.is_object()) {
      auto it = info.find("CFBundleExecutable");
      if (it != info.end() && it->is_string()) name = it->get<std::string>();
    }
  }
  return bundle / "Contents" / "MacOS" / name;
}

/// What a launch that fails later tells the user with.
struct LaunchTeller {
  // Held as a copy, so the callback does not depend on the AppLinks that began the launch still
  // existing.
  std::function<void(const std::string&)> tell;
};

// Completion callback of the asynchronous launch. It takes ownership of the LaunchTeller passed as
// user data and frees it on success and failure alike.
void on_launched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchTeller> teller(static_cast<LaunchTeller*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error)) {
    const std::string why = error ? error->message : "unknown error";
    MV_ERROR(kLinksTarget, fmt::format("could not open the window app: {}", why));
    if (teller->tell) teller->tell(fmt::format("The Merovane window app did not open: {}", why));
    if (error) g_error_free(error);
  }
}

}  // namespace

const std::string_view kNoWindowApp =
    "There is no window to open: the Merovane window app is not installed here (it is not part "
    "of this repository). This tray is all of the app there is.";

std::string DeepLink::target_text() const {
  return (kind == Kind::section ? "section:" : "machine:") + value;
}

std::map<std::string, std::string> DeepLink::environment() const {
  if (kind == Kind::section) return {{"MEROVANE_OPEN_SECTION", value}};
  // A machine is shown inside the "machines" section, so both variables are given: machine "m1"
  // yields section "machines" and machine "m1".
  return {{"MEROVANE_OPEN_SECTION", "machines"}, {"MEROVANE_OPEN_MACHINE", value}};
}

std::map<std::string, std::string> forwarded_environment(
    const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> out;
  for (const char* name : kForwardedVariables) {
    auto it = environment.find(name);
    // Tests presence, not content, so a variable set to an empty value is handed on as empty.
    if (it != environment.end()) out.emplace(name, it->second);
  }
  return out;
}

std::string window_app_identifier(std::string_view own_identifier) {
  std::string id(own_identifier);
  // Six is the length of ".agent". One suffix at most is removed: "x.app.agent" becomes "x.app",
  // and "x.app" stays as it is.
  if (id.ends_with(".agent")) id.resize(id.size() - 6);
  return id;
}

std::optional<std::filesystem::path> containing_app(const std::filesystem::path& bundle,
                                                    std::string_view own_identifier) {
  std::filesystem::path candidate = bundle;
  // Trailing separators would count as empty components.
  while (candidate.has_relative_path() && candidate.filename().empty()) {
    candidate = candidate.parent_path();
  }
  // From "/opt/W.app/Contents/Library/LoginItems/T.app" the four steps pass LoginItems, Library
  // and Contents and end at "/opt/W.app". A trailing separator left in place would use up one step
  // and end at Contents.
  for (int i = 0; i < 4; ++i) candidate = candidate.parent_path();
  if (candidate.extension() != ".app") return std::nullopt;
  // The lookup takes an executable's path, so a placeholder name is put where the candidate's
  // executable would lie; only the identifier it yields is used here.
  AppBundle host = AppBundle::of_executable(candidate / "Contents" / "MacOS" / "x");
  if (!host.identifier) return std::nullopt;
  if (*host.identifier != window_app_identifier(own_identifier)) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> find_desktop_entry(
    std::string_view identifier, const std::map<std::string, std::string>& environment) {
  // The identifier becomes a file name below, so a slash would lead into another folder, and an
  // empty one would look for a file named just ".desktop".
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) return std::nullopt;
  std::vector<std::filesystem::path> roots;
  std::string home = env_or(environment, "HOME", "");
  // With neither XDG_DATA_HOME nor HOME there is no personal folder, and the search starts at the
  // shared ones.
  std::string data_home = env_or(environment, "XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!data_home.empty()) roots.emplace_back(data_home);
  std::string dirs = env_or(environment, "XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t start = 0;
  // Splits on colons and drops empty pieces: "/a::/b" gives "/a" and "/b". A trailing colon leaves
  // start equal to the size, which yields one last empty piece and then the break.
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    std::string one = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!one.empty()) roots.emplace_back(one);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const auto& root : roots) {
    auto file = root / "applications" / (std::string(identifier) + ".desktop");
    // The error_code form makes a folder that cannot be examined count as having no entry, where
    // the other form would throw.
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::string new_nonce() {
  gchar* raw = g_uuid_string_random();
  std::string text(raw);
  g_free(raw);
  for (char& c : text) {
    // GLib writes the UUID in lower case; only the hex letters need changing, while digits and
    // hyphens pass through.
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  }
  return text;
}

bool window_app_running_in_proc(std::string_view identifier) {
  auto in_bundle = [](std::string_view path) {
    return path.find("/Contents/MacOS/") != std::string_view::npos;
  };
  for (const auto& e : scan_processes(in_bundle)) {
    // This process is skipped, so a match means that some other process runs from the bundle.
    if (e.pid == ::getpid()) continue;
    if (bundle_id_of_executable_path(e.path) == identifier) return true;
  }
  return false;
}

AppLinks::AppLinks(Deps deps) : deps_(std::move(deps)) {}

// The containing bundle is tried only when this app is not installed, and its own prefix only when
// it is. Either way a miss falls through to the XDG folders, and a result has exactly one of its
// two paths set.
std::optional<WindowAppPlace> AppLinks::window_app() const {
  const std::string own = deps_.self.identifier.value_or("");
  if (deps_.self.bundle && !deps_.self.installed) {
    if (auto host = containing_app(*deps_.self.bundle, own)) return WindowAppPlace{*host, {}};
  }
  // An installed app looks in its own prefix first: the window app installed beside it, also
  // when that prefix is not among the XDG data folders.
  if (deps_.self.bundle && deps_.self.installed) {
    auto file = *deps_.self.bundle / "share" / "applications" /
                (window_app_identifier(own) + ".desktop");
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return WindowAppPlace{{}, file};
  }
  if (auto entry = find_desktop_entry(window_app_identifier(own), deps_.environment)) {
    return WindowAppPlace{{}, *entry};
  }
  return std::nullopt;
}

void AppLinks::open_window_app(const std::optional<DeepLink>& target) {
  if (target && deps_.settings) {
    if (auto err = deps_.settings->set("window.target", SettingValue(target->target_text()))) {
      MV_WARN(kLinksTarget, "could not write the window target", {{"error", *err}});
    }
    // A fresh nonce goes with each target, so asking for the same section twice still changes the
    // stored settings.
    if (auto err = deps_.settings->set("window.targetNonce", SettingValue(new_nonce()))) {
      MV_WARN(kLinksTarget, "could not write the window target", {{"error", *err}});
    }
  }
  // Posted before the lookup, so a running copy is reached even when no bundle or desktop entry
  // can be found. A failure here is only logged and the launch still goes ahead.
  if (auto err = post_signal(deps_.signal_dir, deps_.suite, Signal::openWindow)) {
    MV_WARN(kLinksTarget, "could not post openWindow", {{"error", *err}});
  }

  // The program looked for is the window app, not this one: the log and the user are told its
  // name.
  const std::string id = window_app_identifier(deps_.self.identifier.value_or(""));
  auto place = window_app();
  if (!place) {
    MV_ERROR(kLinksTarget,
             fmt::format("no window app to open: {} is not installed", id.empty() ? "?" : id));
    if (deps_.tell) deps_.tell(std::string(kNoWindowApp));
    return;
  }
  // A running copy has heard "openWindow" and reads the target itself; a second one is never
  // started.
  if (deps_.window_app_running && deps_.window_app_running(id)) return;

  GAppInfo* info = nullptr;
  GError* error = nullptr;
  if (place->bundle) {
    // GIO splits the command line by shell rules, so a path containing a space must be quoted to
    // remain one word.
    gchar* quoted = g_shell_quote(bundle_executable(*place->bundle).c_str());
    info = g_app_info_create_from_commandline(quoted, id.c_str(), G_APP_INFO_CREATE_NONE, &error);
    g_free(quoted);
  } else {
    // This constructor returns null without filling in error, which is why the message below has
    // its own text for that case.
    info = G_APP_INFO(g_desktop_app_info_new_from_filename(place->desktop_entry->c_str()));
  }
  if (info == nullptr) {
    const std::string why = error ? error->message : "unreadable desktop entry";
    MV_ERROR(kLinksTarget, fmt::format("could not open the window app: {}", why));
    if (deps_.tell) deps_.tell(fmt::format("The Merovane window app did not open: {}", why));
    if (error) g_error_free(error);
    return;
  }

  // The forwarded variables, then the target's over them; a forwarded name this app lacks and
  // the target names it does not give are removed, so nothing stale is inherited.
  std::map<std::string, std::string> merged = forwarded_environment(deps_.environment);
  if (target) {
    for (auto& [k, v] : target->environment()) merged[k] = v;
  }
  GAppLaunchContext* context = g_app_launch_context_new();
  // Removal has to come before the setting loop; the other way round it would wipe the values just
  // set. For a section target, MEROVANE_OPEN_MACHINE therefore ends up absent.
  for (const char* name : kForwardedVariables) g_app_launch_context_unsetenv(context, name);
  g_app_launch_context_unsetenv(context, "MEROVANE_OPEN_SECTION");
  g_app_launch_context_unsetenv(context, "MEROVANE_OPEN_MACHINE");
  for (const auto& [k, v] : merged) g_app_launch_context_setenv(context, k.c_str(), v.c_str());
  // Returns before the outcome is known. The new LaunchTeller passes to on_launched, which deletes
  // it, and the callback needs a running main loop to be delivered.
  g_app_info_launch_uris_async(info, nullptr, context, nullptr, on_launched,
                               new LaunchTeller{deps_.tell});
  // GIO holds its own references while the launch is pending, so the local ones can be dropped at
  // once.
  g_object_unref(context);
  g_object_unref(info);
}

void AppLinks::quit_all() {
  // The signal goes out first, because terminate may end this process; if posting fails, this app
  // still quits.
  if (auto err = post_signal(deps_.signal_dir, deps_.suite, Signal::quitApp)) {
    MV_WARN(kLinksTarget, "could not post quitApp", {{"error", *err}});
  }
  if (deps_.terminate) deps_.terminate();
}

}  // namespace merovane::menubar
