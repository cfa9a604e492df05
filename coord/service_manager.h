#pragma once
// Installing the coordinator under the user's service manager so that it runs at login and is
// restarted whenever it exits. The installer speaks to the manager through four calls; the
// backend here is a systemd user unit driven by `systemctl --user`.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace merovane::coord {

inline constexpr std::string_view kServiceLabel = "com.tarmund.merovane.coordinator";

/// Whether what the manager's own tool prints reaches the user.
enum class ToolOutput { shown, discarded };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  /// Where the service definition lives.
  virtual std::filesystem::path definition_path() const = 0;
  /// The definition's text for `coordinator` (the executable), its output appended to files in
  /// `logs` when given and kept by the manager otherwise; the same bytes for the same inputs,
  /// since install compares it with the file on disk.
  virtual std::string definition_text(const std::filesystem::path& coordinator,
                                      const std::optional<std::filesystem::path>& logs) const = 0;
  /// Whether the user's service manager answers at all (none in a session without one, such
  /// as a container or a login without systemd's user instance). Asks quietly.
  virtual bool reachable() = 0;
  /// Whether the service is loaded and running.
  virtual bool print() = 0;
  /// Stops the service.
  virtual bool bootout() = 0;
  /// Makes the manager read the definition and start it at login.
  virtual bool enable() = 0;
  /// Starts the service.
  virtual bool bootstrap() = 0;
  /// Stops the service and forgets it (the definition file is deleted by the caller).
  virtual bool remove(ToolOutput output) = 0;
  /// How `bootstrap` is named in the failure text.
  virtual std::string_view bootstrap_name() const = 0;
};

/// A systemd user unit in `unit_dir` (see `user_unit_dir`), driven by `systemctl --user`.
std::unique_ptr<ServiceManager> systemd_user_manager(std::filesystem::path unit_dir);

/// $XDG_CONFIG_HOME/systemd/user when that is set and absolute, else $HOME/.config/systemd/user.
std::filesystem::path user_unit_dir(const std::string& home);

/// The unit's text for the coordinator at `coordinator`: it starts only while that program is
/// there and executable, and writes its output below `logs` when given, else to the journal.
std::string systemd_unit_text(const std::filesystem::path& coordinator,
                              const std::optional<std::filesystem::path>& logs = std::nullopt);

/// The folder `install` makes for the service's output under `home`: the Mac's
/// "Library/Logs/Merovane"; none on Linux, where the journal keeps it.
std::optional<std::filesystem::path> service_log_dir(const std::string& home);

/// Why `value` (named `what` in the text) cannot be written into the unit file, or none. systemd
/// reads a unit line by line: a newline in a path would end its line and start a directive of
/// the path's own. Every control character is refused; bytes that are not UTF-8 are not (the
/// unit shows them replaced).
std::optional<std::string> unit_value_refusal(std::string_view what, std::string_view value);

/// The build the coordinator answering on the socket reports in its first frame, or none (no
/// answer within 2 s, no line within 1 MiB, no text).
std::optional<std::string> running_mirror_build(const core::paths::Paths& paths);

/// The waits of `install`; tests shorten them.
struct InstallWaits {
  int gone_tries = 25;
  std::chrono::milliseconds gone_pause{200};
  int start_tries = 10;
  std::chrono::milliseconds start_pause{500};
  int answer_tries = 25;
  std::chrono::milliseconds answer_pause{200};

  /// The defaults; under MEROVANE_COORD_TEST_TIMING=fast the pauses of the stop and start
  /// waits divided by 20.
  static InstallWaits from_env();

  /// How long one install may take by its own waits (the answers' own limits included): a second
  /// install waits this long for the first, and the lock wait's bound on top for its programs.
  std::chrono::milliseconds longest_run() const;
};

/// `merovane-coordinator install` and `uninstall`: the exit status; texts go to the standard
/// streams.
int run_install(const InstallWaits& waits = {});
int run_uninstall();

}  // namespace merovane::coord
