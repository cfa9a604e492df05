/*
 * Turns a few environment variables into the home, state, logs and run directories, and makes such
 * directories on disk. The functions that read the environment pass plain values to a _from twin
 * that decides without touching it, so the rules can be run on given inputs. The coordinator hands
 * its XDG case to the daemon rule, and the real-home test uses that rule too, so a change there
 * reaches both.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/text/utf8.h"

namespace merovane::core::paths {

namespace fs = std::filesystem;

std::string PathsError::text() const {
  return "neither MEROVANE_HOME nor HOME is set in the environment";
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// Needed for MEROVANE_HOME alone: the _from functions take any present value of it, so an empty
// one must become nullopt here to let HOME decide.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

tl::expected<Paths, PathsError> Paths::resolve_daemon() {
  return resolve_daemon_from(non_empty(env_utf8("MEROVANE_HOME")), env_utf8("HOME"),
                             env_utf8("XDG_STATE_HOME"));
}

tl::expected<Paths, PathsError> Paths::resolve_daemon_from(
    const std::optional<std::string>& merovane_home, const std::optional<std::string>& home,
    const std::optional<std::string>& xdg_state_home) {
  if (merovane_home) {
    fs::path h(*merovane_home);
    return Paths{h, h / "state", h / "logs", h / "run"};
  }
  if (!home || home->empty()) return tl::unexpected(PathsError{});
  fs::path u(*home);
  // With home /home/u, an XDG_STATE_HOME of /data/st gives logs in /data/st/merovane/log, while
  // the relative st falls back to /home/u/.local/state/merovane/log.
  fs::path base = (xdg_state_home && !xdg_state_home->empty() && (*xdg_state_home)[0] == '/')
                      ? fs::path(*xdg_state_home)
                      : u / ".local/state";
  fs::path h = u / ".merovane";
  return Paths{h, base / "merovane", base / "merovane" / "log", h / "run"};
}

tl::expected<Paths, PathsError> Paths::resolve_coordinator(Layout layout) {
  // All are read even when MEROVANE_HOME decides.
  auto merovane_home = non_empty(env_utf8("MEROVANE_HOME"));
  auto home = env_utf8("HOME");
  auto xdg_state_home = env_utf8("XDG_STATE_HOME");
  return resolve_coordinator_from(merovane_home, home, xdg_state_home, layout);
}

tl::expected<Paths, PathsError> Paths::resolve_coordinator_from(
    const std::optional<std::string>& merovane_home, const std::optional<std::string>& home,
    const std::optional<std::string>& xdg_state_home, Layout layout) {
  if (merovane_home) {
    fs::path h(*merovane_home);
    return Paths{h, h / "state", h / "logs", h / "run"};
  }
  if (!home || home->empty()) return tl::unexpected(PathsError{});
  // A Linux user looks for a program's state where every other program keeps its own, and a
  // Library folder in a Linux home is litter.
  if (layout == Layout::xdg) return resolve_daemon_from(std::nullopt, home, xdg_state_home);
  fs::path u(*home);
  fs::path h = u / ".merovane";
  return Paths{h, u / "Library/Application Support/Merovane", u / "Library/Logs/Merovane",
               h / "run"};
}

namespace {

// The components of a path with empty ones (from doubled or trailing separators) left out.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    // Iterating a path with a trailing separator yields an empty last part, so /home/u/.merovane/
    // would otherwise differ from /home/u/.merovane. A .. part is kept, not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool is_real_home_from(const Paths& paths, const std::optional<std::string>& home) {
  // With MEROVANE_HOME left out, an override cannot count as the real home merely by being set.
  auto real = Paths::resolve_daemon_from(std::nullopt, home, std::nullopt);
  if (!real) return false;
  return components(real->home) == components(paths.home);
}

bool is_real_home(const Paths& paths) { return is_real_home_from(paths, env_utf8("HOME")); }

bool safeguard_set() { return std::getenv("_MEROVANE_SAFEGUARD") != nullptr; }

std::error_code make_home_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  // The parent of / is / itself, so the second test ends the recursion there; a relative path ends
  // at an empty parent.
  if (!parent.empty() && parent != dir) {
    if (auto e = make_home_dirs(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Saved at once, because the directory test below may change errno.
  const int err = errno;
  // Another program may have made it meanwhile; anything but a directory is in the way.
  if (err == EEXIST) {
    return fs::is_directory(dir, ec) ? std::error_code{}
                                     : std::make_error_code(std::errc::not_a_directory);
  }
  return {err, std::generic_category()};
}

mode_t keep_home_private() {
  // umask can only be read by setting it, so the first call sets 077 and the second the real
  // result: 022 becomes 077, and 0177 stays 0177.
  const mode_t started = ::umask(077);
  ::umask(started | 077);
  return started;
}

}  // namespace merovane::core::paths
