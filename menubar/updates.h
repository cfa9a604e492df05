#pragma once
// The software-update driver: whether updates run at all, the updater of the host app (the
// window app this app sits in), the answers to its callbacks, the waiting offer published to
// the shared settings, and the restart when the host bundle was replaced under this app.
//
// Linux ships no update framework and no update key: `Updates::touch` finds updates off, logs
// it, writes false to "updates.keyPresent" and "updates.canCheck", and creates no updater. The
// `Updater` interface stays so the driver's logic is tested with a scripted updater.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "menubar/app_quit.h"
#include "menubar/bundle.h"
#include "menubar/main_loop.h"
#include "menubar/update_store.h"

namespace merovane::menubar {

class SettingsStore;

/// The host's Info.json key holding the public key that downloaded updates are checked with.
inline constexpr const char* kUpdatePublicKeyInfoKey = "MerovaneUpdatePublicKey";

/// One offered build.
struct UpdateItem {
  std::string display_version;
  std::string version;
};

/// The framework's updater for the host bundle, as far as the app drives it.
class Updater {
 public:
  virtual ~Updater() = default;
  /// Starts it; an error's description on failure.
  virtual std::optional<std::string> start() = 0;
  virtual void set_automatic_checks(bool on) = 0;
  /// Calls `observer` with the flag that a check may start now: its current value at once,
  /// then every change (none when the framework does not say).
  virtual void observe_can_check(std::function<void(std::optional<bool>)> observer) = 0;
  virtual bool can_check_updates() const = 0;
  /// A user-initiated check.
  virtual void check_for_updates() = 0;
};

class Updates;
/// Creates the updater for `host` with this app's bundle; none when the build has no
/// framework (Linux).
using UpdaterFactory = std::function<std::unique_ptr<Updater>(
    const std::filesystem::path& host, const AppBundle& self, Updates& delegate)>;

class Updates {
 public:
  struct Deps {
    MainLoop* loop = nullptr;
    SettingsStore* settings = nullptr;
    std::filesystem::path signal_dir;
    std::string suite;
    AppBundle self;
    std::map<std::string, std::string> environment;
    /// Empty on Linux.
    UpdaterFactory make_updater;
    /// Brings this app to the front.
    std::function<void()> activate;
    /// Ends this app the normal way.
    std::function<void()> terminate;
    /// The window app's copies under a folder (`list_copies`).
    std::function<std::vector<RunningCopy>(std::string_view id, std::string_view prefix)>
        list_copies;
    QuitTimings quit_timings;
    /// The process whose end the relaunch waits for; this one by default.
    pid_t own_pid = 0;
  };
  explicit Updates(Deps deps);
  ~Updates();

  /// Publishes enablement, retires a spent offer, and creates and starts the updater when
  /// updates are on.
  void touch();
  /// Writes the offer to "updates.available" and posts updateAvailableChanged.
  void publish();
  void retire_spent_offer();
  /// Starts this app's executable again once this process is gone when the host's build
  /// changed since the first call, then ends the app.
  void relaunch_if_host_moved_on();
  /// A user-initiated check, when there is an updater that can check now.
  void check_now();
  /// Sets the updater's automatic checks from "updates.auto".
  void reapply_schedule();

  bool key_present() const;
  Updater* updater() const { return updater_.get(); }
  UpdateStore& store() { return store_; }
  const std::optional<std::filesystem::path>& host() const { return host_; }

  // The updater's callbacks.
  std::set<std::string> allowed_channels();
  void did_find_valid_update(const UpdateItem& item);
  void did_not_find_update();
  /// `choice` 0 is "skip this version".
  void user_made_choice(int choice, const UpdateItem& item);
  /// Quits the window app's copies in the host bundle; `done` when they are gone or killed.
  void will_install_update(std::function<void()> done);
  bool should_relaunch_application() const { return true; }
  void did_abort(std::string_view error);

  // The update window's callbacks.
  bool supports_gentle_scheduled_update_reminders() const { return true; }
  bool should_handle_showing_scheduled_update(bool immediate_focus) const {
    return immediate_focus;
  }
  void will_handle_showing_update(bool handle_showing, const UpdateItem& item);
  void did_receive_user_attention();
  void will_finish_update_session();

 private:
  void write_flag(const char* key, bool value);

  Deps deps_;
  UpdateStore store_;
  std::optional<std::filesystem::path> host_;
  mutable std::optional<bool> key_present_;
  std::optional<std::optional<std::string>> host_version_at_launch_;
  std::unique_ptr<Updater> updater_;
};

/// The host's "CFBundleVersion".
std::optional<std::string> host_build_version(const std::filesystem::path& host);

}  // namespace merovane::menubar
