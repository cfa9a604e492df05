#pragma once
// The menu-bar app's one model: what the tray shows about the fleet and the local switch. It
// applies the coordinator client's events, marks the picture stale when snapshots stop, polls
// the command-line client while there is no picture, runs the switch verbs, and keeps the
// installed coordinator at this app's version. Everything runs on the main loop's thread.
//
//   auto model = AppModel::create(ProcessRole::agent, deps);
//   auto id = model->on_change([&](AppModel::Field f) { redraw(f); });
//   model->run({"off", "--reason", "menubar"});

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/watch.h"
#include "menubar/bundle.h"
#include "menubar/command_runner.h"
#include "menubar/coordinator_client.h"
#include "menubar/main_loop.h"
#include "menubar/ui_contract.h"

namespace merovane::menubar {

enum class ProcessRole : std::uint8_t { window, agent };

/// The model's waits; the defaults are the product's.
struct ModelTimings {
  /// A picture older than this is stale.
  BootDuration stale_after = std::chrono::seconds(25);
  /// The shortest wait of the staleness timer.
  BootDuration stale_min_wait = std::chrono::seconds(1);
  /// The poller's wait while pictures arrive.
  BootDuration poll_idle = std::chrono::seconds(30);
  /// The poller's wait between polls while there is no picture or the link is down.
  BootDuration poll_busy = std::chrono::seconds(3);
};

/// Splits `text` at white space and keeps the pieces with an "=": key before the first "=",
/// value after it; a later key replaces an earlier one.
std::map<std::string, std::string> parse_kv(std::string_view text);

/// The names of `provisional` that no worker of `snapshot` covers yet (a worker whose id equals
/// the name or ends with its short name, the first non-empty piece before a ".").
std::vector<std::string> prune_provisional(const std::vector<std::string>& provisional,
                                           const UiSnapshot& snapshot);

/// Why a run of the coordinator program failed, for the log and the tray: what it wrote on
/// standard error, on one line, its control characters written out and at most 512 bytes;
/// "exit status N" when it wrote nothing; "no output" when nothing ran.
std::string mirror_install_failure_text(const std::optional<CommandResult>& result);

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  /// The tracked values; a listener hears which one changed.
  enum class Field : std::uint8_t {
    snapshot,
    mirror_note,
    cli_missing,
    reachable,
    mode,
    reason,
    cli_build,
    air_id,
    last_snapshot_at,
    mirror_stale,
    provisional,
    mirror_install_failure,
  };

  struct Deps {
    MainLoop* loop = nullptr;
    CommandRunner* runner = nullptr;
    /// The coordinator client's channel (`CoordinatorClient::events`).
    std::shared_ptr<MirrorEvents> events;
    AppBundle app;
    /// The validated pause length of the shared settings.
    std::function<std::string()> default_pause = [] { return std::string("2h"); };
    ModelTimings timings;
  };

  /// Builds the model and starts its work: the install of the coordinator (agent role), the
  /// event loop, the poller and the staleness timer.
  static std::shared_ptr<AppModel> create(ProcessRole role, Deps deps);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  const std::shared_ptr<const UiSnapshot>& snapshot() const { return snapshot_; }
  const std::optional<std::string>& mirror_note() const { return mirror_note_; }
  bool cli_missing() const { return cli_missing_; }
  bool reachable() const { return reachable_; }
  const std::string& mode() const { return mode_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::optional<std::string>& cli_build() const { return cli_build_; }
  const std::optional<std::string>& air_id() const { return air_id_; }
  /// Wall-clock arrival of the last picture, for display only.
  const std::optional<std::chrono::system_clock::time_point>& last_snapshot_at() const {
    return last_snapshot_at_;
  }
  bool mirror_stale() const { return mirror_stale_; }
  const std::vector<std::string>& provisional() const { return provisional_; }
  ProcessRole role() const { return role_; }
  bool mirror_replaced() const { return mirror_replaced_; }
  /// Why the install of the coordinator at start failed, on one line (what the program said,
  /// else its exit status); none once a picture shows a coordinator serving.
  const std::optional<std::string>& mirror_install_failure() const {
    return mirror_install_failure_;
  }

  /// "Merovane: CLI not installed", "...: CLI unreachable", "...: ON", "...: OFF",
  /// "...: paused" or "Merovane: ?".
  std::string headline() const;
  /// The open latches of a fresh picture; 0 while stale or without one.
  std::size_t needs_you_count() const;
  /// Whether a worker other than `besides` is live on a host off the local network.
  bool another_worker_live_off_lan(std::string_view besides) const;
  /// The pause length the tray's pause row passes to `run`.
  std::string default_pause() const { return deps_.default_pause(); }

  /// Calls `listener` after every change of a tracked value (every snapshot assignment counts).
  std::uint64_t on_change(std::function<void(Field)> listener);

  /// Runs the client with `words` (after "--via", "app"), then polls once; `done` after that.
  void run(std::vector<std::string> words, std::function<void()> done = {});
  /// One status poll; `done` after its result is applied.
  void poll_once(std::function<void()> done = {});
  /// Starts a new staleness timer.
  void arm_staleness();
  /// Whether this app may install and replace the coordinator.
  bool can_steward_mirror() const;
  /// Starts one replacement when `mirror_build` names another version than this app's.
  void replace_stale_mirror(const std::optional<std::string>& mirror_build);

 private:
  AppModel(ProcessRole role, Deps deps);
  void start();
  void take_events();
  void apply(const MirrorEvent& event);
  void staleness_pass();
  void poller_pass();
  void ensure_mirror_installed();
  void notify(Field field);
  template <class T>
  void assign(Field field, T& slot, T value);

  ProcessRole role_;
  Deps deps_;

  std::shared_ptr<const UiSnapshot> snapshot_;
  std::optional<std::string> mirror_note_;
  bool cli_missing_ = false;
  bool reachable_ = true;
  std::string mode_ = "?";
  std::optional<std::string> reason_;
  std::optional<std::string> cli_build_;
  std::optional<std::string> air_id_;
  std::optional<std::chrono::system_clock::time_point> last_snapshot_at_;
  /// The same arrival on the boot clock: ages are measured on it, so a wall-clock step back
  /// cannot hide a dead coordinator.
  std::optional<BootDuration> last_snapshot_boot_;
  bool mirror_stale_ = false;
  std::vector<std::string> provisional_;
  std::optional<std::string> mirror_install_failure_;

  bool mirror_replaced_ = false;
  std::optional<TimerId> staleness_timer_;
  std::optional<TimerId> poller_timer_;
  std::uint64_t seen_version_ = 0;
  core::sync::Subscription events_sub_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::function<void(Field)>> listeners_;
};

}  // namespace merovane::menubar
