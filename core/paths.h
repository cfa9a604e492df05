#pragma once
// The home directory layout every program finds its files under.
//
// Two layouts exist and each program uses its own:
//   - the worker daemon (Linux):   auto p = Paths::resolve_daemon();
//       home  = $MEROVANE_HOME            | $HOME/.merovane
//       state = home/state                | $XDG_STATE_HOME/merovane (else $HOME/.local/state/merovane)
//       logs  = home/logs                 | <state base>/merovane/log
//       run   = home/run                  | $HOME/.merovane/run
//   - the coordinator:              auto p = Paths::resolve_coordinator();
//       home  = $MEROVANE_HOME            | $HOME/.merovane
//       state = home/state                | Linux: as the daemon's
//                                         | Mac:   $HOME/Library/Application Support/Merovane
//       logs  = home/logs                 | Linux: as the daemon's
//                                         | Mac:   $HOME/Library/Logs/Merovane
//       run   = home/run                  | $HOME/.merovane/run
// Resolution only computes paths: it creates and checks nothing on disk.
//
//   auto paths = merovane::core::paths::Paths::resolve_daemon();
//   if (!paths) { fmt::print(stderr, "merovaned: {}\n", paths.error().text()); return 70; }
//   auto sock = paths->daemon_socket();   // <run>/merovaned.sock
//
// Files that lie directly in `home` (config.toml, state.json, ...) are read by their own readers,
// which take the whole Paths and use only `home`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace merovane::core::paths {

/// File and directory names under the layout, for the callers that join them themselves.
inline constexpr std::string_view kConfigToml = "config.toml";
inline constexpr std::string_view kWorkersToml = "workers.toml";
inline constexpr std::string_view kFabricOffersJson = "fabric-offers.json";
inline constexpr std::string_view kStateJson = "state.json";
inline constexpr std::string_view kRuntimeJson = "runtime.json";
inline constexpr std::string_view kRuntimeJsonLock = "runtime.json.lock";
inline constexpr std::string_view kIncidentsJsonl = "incidents.jsonl";
inline constexpr std::string_view kJobsJsonl = "jobs.jsonl";
inline constexpr std::string_view kDailyJsonl = "daily.jsonl";
inline constexpr std::string_view kKnownHosts = "known_hosts";
inline constexpr std::string_view kMembersToml = "members.toml";
inline constexpr std::string_view kWorkerRuntimeJson = "worker_runtime.json";
inline constexpr std::string_view kCoordSock = "coord.sock";
inline constexpr std::string_view kCoordLock = "coord.lock";
inline constexpr std::string_view kMirrorReexec = "mirror.reexec";
inline constexpr std::string_view kMirrorInstallLock = "mirror-install.lock";
inline constexpr std::string_view kDaemonSock = "merovaned.sock";
inline constexpr std::string_view kDaemonLock = "merovaned.lock";
inline constexpr std::string_view kAuditLog = "audit.log";

/// Where a platform keeps a user's per-program state and logs: the XDG base directories on
/// Linux, the Library folders on the Mac.
enum class Layout : std::uint8_t { xdg, mac };

/// The layout of the platform this program was built for.
#ifdef __APPLE__
inline constexpr Layout kHostLayout = Layout::mac;
#else
inline constexpr Layout kHostLayout = Layout::xdg;
#endif

/// No home directory can be found in the environment.
struct PathsError {
  /// "neither MEROVANE_HOME nor HOME is set in the environment"
  std::string text() const;
  bool operator==(const PathsError&) const = default;
};

/// The home directory and its state, logs and run directories. A plain value: copy it into every
/// task that needs it.
struct Paths {
  std::filesystem::path home;   ///< configuration, state files and ledgers lie directly in it
  std::filesystem::path state;  ///< the state directory (daemon: jobs, work, fabric.json, audit.log)
  std::filesystem::path logs;   ///< the log directory
  std::filesystem::path run;    ///< sockets, lock files and markers

  bool operator==(const Paths&) const = default;

  // --- the daemon's Linux layout ---

  /// Reads MEROVANE_HOME (used when set, UTF-8 and not empty), HOME (set, UTF-8, not empty) and
  /// XDG_STATE_HOME (set, UTF-8, not empty and absolute) afresh at every call.
  static tl::expected<Paths, PathsError> resolve_daemon();
  /// The pure rule behind resolve_daemon: the inputs are taken as given (already filtered), except
  /// that an empty `home` and a missing, empty or relative `xdg_state_home` count as absent.
  static tl::expected<Paths, PathsError> resolve_daemon_from(
      const std::optional<std::string>& merovane_home, const std::optional<std::string>& home,
      const std::optional<std::string>& xdg_state_home);

  // --- the coordinator's layout (the Mac's Library folders, or XDG on Linux) ---

  /// Reads MEROVANE_HOME (used when set, UTF-8 and not empty), HOME (set and UTF-8) and, for the
  /// XDG layout, XDG_STATE_HOME as resolve_daemon does; all are always read.
  static tl::expected<Paths, PathsError> resolve_coordinator(Layout layout = kHostLayout);
  /// The pure rule behind resolve_coordinator: a present `merovane_home` is used unchanged, even
  /// empty; otherwise a present, non-empty `home` decides, with state and logs where `layout`
  /// keeps them (XDG: resolve_daemon_from's; `xdg_state_home` is not read for the Mac).
  static tl::expected<Paths, PathsError> resolve_coordinator_from(
      const std::optional<std::string>& merovane_home, const std::optional<std::string>& home,
      const std::optional<std::string>& xdg_state_home = std::nullopt,
      Layout layout = kHostLayout);

  // --- names under the layout (plain joins; nothing touches the disk) ---

  std::filesystem::path config_toml() const { return home / kConfigToml; }
  std::filesystem::path workers_toml() const { return home / kWorkersToml; }
  std::filesystem::path worker_runtime_json() const { return home / kWorkerRuntimeJson; }
  std::filesystem::path env_dir() const { return home / "env"; }
  std::filesystem::path jobs_jsonl() const { return home / kJobsJsonl; }
  std::filesystem::path incidents_jsonl() const { return home / kIncidentsJsonl; }
  std::filesystem::path shims_dir() const { return home / "shims"; }
  std::filesystem::path fabric_json() const { return state / "fabric.json"; }
  std::filesystem::path jobs_dir() const { return state / "jobs"; }
  std::filesystem::path work_dir() const { return state / "work"; }
  std::filesystem::path daemon_socket() const { return run / kDaemonSock; }
  std::filesystem::path coordinator_socket() const { return run / kCoordSock; }
};

/// True when the daemon layout resolved from HOME alone has the same `home` as `paths`, compared
/// component by component (repeated and trailing separators make no difference; links are not
/// followed). False when HOME is unset, empty or not UTF-8.
bool is_real_home(const Paths& paths);
/// The same test against a given HOME value (nullopt: unset).
bool is_real_home_from(const Paths& paths, const std::optional<std::string>& home);

/// True when the fleet-job marker _MEROVANE_SAFEGUARD is present in the environment, whatever its
/// value (an empty value counts).
bool safeguard_set();

/// The value of an environment variable when it is set and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_utf8(const char* name);

/// The mode of every file the programs make in the home and its run directory: the owner's alone.
inline constexpr mode_t kHomeFileMode = 0600;

/// Creates `dir` and its missing parents, each of them 0700 whatever the umask; directories
/// that exist are left as they are. The one way the programs make the home and its directories.
/// An error names why the first missing one could not be made (a file in its place: ENOTDIR).
std::error_code make_home_dirs(const std::filesystem::path& dir);

/// Narrows this process's umask to its owner (adds 077) and returns the umask it had. Every
/// program and verb that may make the home calls it first, so the home and its directories are
/// 0700 and every file made in them 0600, whichever of them runs first: the home holds the
/// switch, the incidents, the members book and the host-key pins, none of them another user's
/// business. Whatever the program starts inherits the narrow mask; a job's own umask is the
/// returned one.
mode_t keep_home_private();

}  // namespace merovane::core::paths
