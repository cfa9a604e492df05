/*
 * Keeps a suite of flags and strings in one JSON file and answers reads from a cached copy of it,
 * with registered defaults behind. The suite name is worked out from the environment or the
 * bundle, checked, and turned into the file path when the store is built. Reads go through the
 * cache to the defaults and take no file lock; a write goes around the cache, re-reading the file
 * under a lock and replacing it whole. The functions at the end add typed answers that hold even
 * when the stored value is absent or of the wrong kind.
 */
#include "menubar/settings_store.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.h"
#include "core/fs/file_lock.h"
#include "core/paths.h"
#include "core/state/clock.h"
#include "core/state/move_aside.h"

#ifndef MEROVANE_APP_GROUP_PREFIX
#define MEROVANE_APP_GROUP_PREFIX "MEROVANE00"
#endif

namespace merovane::menubar {

namespace {

using nlohmann::json;

// The password database decides, not $HOME, so changing that variable does not move the settings.
std::filesystem::path home_dir() {
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

// Reads treat `missing` and `unreadable` alike, as empty. `set` must tell them apart: it may start
// a new file over nothing, but has to move an unreadable one aside first.
enum class FileState { missing, object, unreadable };

/// The file's object, or why there is none.
FileState read_object(const std::filesystem::path& file, json& out) {
  auto text = core::fs::read_file(file);
  if (!text) return text.error().code == ENOENT ? FileState::missing : FileState::unreadable;
  // With exceptions off, malformed text yields a discarded value, which is not an object; valid
  // JSON of another kind, such as a list, is turned down by the same test.
  out = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return out.is_object() ? FileState::object : FileState::unreadable;
}

}  // namespace

std::string_view app_group_prefix() { return MEROVANE_APP_GROUP_PREFIX; }

std::string suite_name_for(const AppBundle& app, const char* env_suite) {
  if (env_suite != nullptr) return env_suite;
  std::string id = app.identifier.value_or(std::string(kWindowAppIdentifier));
  // Dropping the six characters of ".agent" gives both apps one suite:
  // "com.tarmund.merovane.menu.agent" and "com.tarmund.merovane.menu" end up with the same name.
  if (id.ends_with(".agent")) id.resize(id.size() - 6);
  return std::string(app_group_prefix()) + "." + id;
}

const std::string& suite_name() {
  static const std::string name =
      suite_name_for(AppBundle::current(), std::getenv("MEROVANE_SETTINGS_SUITE"));
  return name;
}

// Keeps the settings file directly inside the config folder, since a name like "../x" would lead
// out of it. The 200-byte limit leaves room for ".json.lock" within the usual 255-byte limit on
// file names.
bool is_plain_suite_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

SettingsStore::SettingsStore(std::filesystem::path config_dir, std::string suite,
                             std::string fallback_suite) {
  if (!is_plain_suite_name(suite)) {
    fell_back_ = true;
    suite = std::move(fallback_suite);
  }
  file_ = config_dir / (suite + ".json");
  // The loader captures its own copy of the path, not `this`. It passes over values that are
  // neither flag nor string, so a key holding a number reads as not stored; `set` works on the
  // full JSON object and keeps such values.
  values_ = std::make_unique<core::fs::FileCache<Values>>(file_, [file = file_] {
    Values values;
    json object;
    if (read_object(file, object) != FileState::object) return values;  // reads as empty
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it->is_boolean()) values[it.key()] = it->get<bool>();
      if (it->is_string()) values[it.key()] = it->get<std::string>();
    }
    return values;
  });
}

std::filesystem::path SettingsStore::default_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The base directory specification ignores a relative value.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "merovane";
  return home_dir() / ".config" / "merovane";
}

SettingsStore& SettingsStore::shared() {
  // Never deleted, so code that runs during process exit can still use it. The defaults are
  // registered inside the initializer, before any caller gets the reference.
  static SettingsStore* store = [] {
    AppBundle app = AppBundle::current();
    // A refused suite falls back to the app's own settings, named after its identifier: the
    // app runs on, no longer sharing them with the window app.
    auto* s = new SettingsStore(default_config_dir(), suite_name(),
                                app.identifier.value_or(std::string(kWindowAppIdentifier) +
                                                        ".agent"));
    s->register_defaults(factory_defaults());
    return s;
  }();
  return *store;
}

void SettingsStore::register_defaults(std::map<std::string, SettingValue> defaults) {
  std::lock_guard lock(mu_);
  // Merges into what is registered already: a repeated key takes the new value, the others stay.
  for (auto& [k, v] : defaults) defaults_[k] = std::move(v);
}

std::optional<SettingValue> SettingsStore::get(std::string_view key) {
  // Holding the shared pointer keeps this snapshot alive while the iterator is in use, even if the
  // cache loads a newer one. `mu_` guards only the defaults.
  const std::shared_ptr<const Values> values = values_->get();
  if (auto it = values->find(key); it != values->end()) return it->second;
  std::lock_guard lock(mu_);
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> SettingsStore::get_string(std::string_view key) {
  auto v = get(key);
  // A stored value of the other type gives none, not the registered default, because `get` has
  // already settled on the stored one.
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

std::optional<bool> SettingsStore::get_bool(std::string_view key) {
  auto v = get(key);
  if (!v || !std::holds_alternative<bool>(*v)) return std::nullopt;
  return std::get<bool>(*v);
}

std::optional<std::string> SettingsStore::set(std::string_view key,
                                              std::optional<SettingValue> value) {
  // Made like every folder of the programs, the owner's alone whatever the umask: a listable one
  // would show other users which suites exist and when they change. A failure shows at the lock.
  (void)core::paths::make_home_dirs(file_.parent_path());
  auto lock_path = file_;
  // The lock sits in a file of its own, "<suite>.json.lock", because the settings file is replaced
  // by a rename: a lock on it would stay with the old file while another writer locked the new
  // one.
  lock_path += ".lock";
  auto lock = core::fs::FileLock::acquire(lock_path);
  if (!lock) return lock.error().text();
  json object;
  // Read only after the lock is taken and past the cache, so a key another program has just
  // written is carried over into the new file.
  switch (read_object(file_, object)) {
    case FileState::object: break;
    case FileState::missing: object = json::object(); break;
    case FileState::unreadable: {
      // Keep what the user had for a look later; the new file starts empty.
      auto moved = core::state::move_aside(file_, file_, core::state::now_ts());
      // Returning here leaves the unreadable file in place; going on would overwrite it.
      if (!moved) return moved.error().text();
      object = json::object();
      break;
    }
  }
  std::string k(key);
  if (!value) {
    // Removing a key that is not stored changes nothing in the object. Afterwards `get` answers
    // with the registered default, if there is one.
    object.erase(k);
  } else if (std::holds_alternative<bool>(*value)) {
    object[k] = std::get<bool>(*value);
  } else {
    object[k] = std::get<std::string>(*value);
  }
  // Written to a new file renamed into place: the cache sees another file and reads it again.
  auto written = core::fs::write_file_atomic(file_, object.dump(2) + "\n", 0600);
  if (!written) return written.error().text();
  return std::nullopt;
}

std::map<std::string, SettingValue> factory_defaults() {
  return {{"updates.canCheck", false},
          {"updates.keyPresent", false},
          {"didMigrateStandardDefaults", false},
          {"didUnregisterLegacyLoginItem", false}};
}

// "updates.auto" has no entry in `factory_defaults`, so the fallback to true is made here; a
// stored string "false" also reads as true.
bool updates_auto(SettingsStore& store) { return store.get_bool("updates.auto").value_or(true); }

std::string default_pause(SettingsStore& store) {
  static constexpr std::array<std::string_view, 5> kLengths = {"30m", "1h", "2h", "4h", "8h"};
  auto stored = store.get_string("defaultPauseDuration");
  if (stored) {
    // Only an exact match passes: "4h" is returned as stored, while "3h" or "4H" gives "2h".
    for (auto l : kLengths) {
      if (*stored == l) return *stored;
    }
  }
  return "2h";
}

}  // namespace merovane::menubar
