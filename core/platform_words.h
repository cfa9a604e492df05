#pragma once
// The words that name the platform in texts a person reads: the computer the coordinator and the
// app run on, how the app is updated, who pid 1 is, the service manager that runs the programs
// and how the worker is removed. Both sets are always compiled, so tests on one platform can
// check the other's texts; the single switch below picks the one the programs show.

#include <string_view>

namespace merovane::core::platform {

struct PlatformWords {
  /// The computer this program runs on, as a sentence's subject: "this Mac".
  std::string_view this_computer;
  /// What a person does to get an app that understands a newer coordinator.
  std::string_view app_update;
  /// The sender of a signal from pid 1, and what such a signal usually is.
  std::string_view pid1_sender;
  /// `merovane-coordinator` help texts of serve, install and uninstall.
  std::string_view coord_serve_help;
  std::string_view coord_install_help;
  std::string_view coord_uninstall_help;
  /// `merovaned uninstall`: its help line and what it prints (it removes nothing itself). The
  /// text is a format: "{home}" and "{state}" stand for the worker's home and state folders.
  std::string_view worker_uninstall_help;
  std::string_view worker_uninstall_text;
  /// Whether the platform can refuse a process its local network (a macOS privacy setting).
  bool local_network_privacy;
};

inline constexpr PlatformWords kMacWords{
    .this_computer = "this Mac",
    .app_update = "update Merovane.app",
    .pid1_sender = "launchd (pid 1): bootout, kickstart or shutdown",
    .coord_serve_help = "Run the mirror (LaunchAgent entry point)",
    .coord_install_help = "Install the mirror as a login item (LaunchAgent) on THIS Mac",
    .coord_uninstall_help = "Remove the mirror LaunchAgent",
    .worker_uninstall_help = "Remove the worker service + binaries from this machine",
    .worker_uninstall_text = "merovaned uninstall: not implemented yet (lands in phase C2)\n",
    .local_network_privacy = true,
};

inline constexpr PlatformWords kLinuxWords{
    .this_computer = "this computer",
    .app_update = "update the merovane package",
    .pid1_sender = "init (pid 1): a stop or shutdown of the system",
    .coord_serve_help = "Run the mirror (entry point of its systemd user unit)",
    .coord_install_help =
        "Install the mirror as a systemd user unit (com.tarmund.merovane.coordinator.service) "
        "on THIS machine, started at login",
    .coord_uninstall_help = "Remove the mirror's systemd user unit",
    .worker_uninstall_help = "Say how to remove the worker service + package from this machine",
    .worker_uninstall_text =
        "merovaned uninstall: the worker is removed with its package, not by itself - stop its\n"
        "user unit, then remove the package (the programs and the unit):\n"
        "  systemctl --user disable --now merovane-worker.service\n"
        "  sudo apt remove merovane-worker\n"
        "Your files stay in two folders; remove them by hand if you want them gone:\n"
        "  {home}: the configuration, the owner's switch, the members book\n"
        "  {state}: your jobs' records and output, the workspaces, the audit log, the logs\n"
        "A coordinator on this machine (the merovane package) keeps its roster, key and ledgers\n"
        "in the same folders.\n",
    .local_network_privacy = false,
};

#ifdef __APPLE__
inline constexpr const PlatformWords& kPlatform = kMacWords;
#else
inline constexpr const PlatformWords& kPlatform = kLinuxWords;
#endif

}  // namespace merovane::core::platform
