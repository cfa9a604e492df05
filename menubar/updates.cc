/*
 * Connects the update framework to the app: it starts an updater for the host bundle, records what
 * the updater reports and helps running copies make way for an install. touch() publishes the key
 * flag, retires a spent offer and then starts the updater, whose callbacks arrive in the methods
 * from allowed_channels() on. Callbacks that change the offer alter the store first and then call
 * publish(), which copies the text to the settings and signals the change. The unseen flag stays
 * in the store and is not written to the settings.
 */
#include "menubar/updates.h"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "core/sys/process.h"
#include "menubar/app_links.h"
#include "menubar/app_signals.h"
#include "menubar/settings_store.h"

namespace merovane::menubar {

namespace {

constexpr std::string_view kUpdatesTarget = "merovane_menubar::updates";

// Parsing runs with exceptions off, so broken JSON yields a discarded value that is not an object.
// A missing file, a missing key and a value that is not a string likewise give none.
std::optional<std::string> info_string(const std::filesystem::path& bundle, const char* key) {
  auto text = core::fs::read_file(bundle / "Contents" / "Info.json");
  if (!text) return std::nullopt;
  auto info = nlohmann::json::parse(*text, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(key);
  if (it == info.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The error_code overload makes a path that cannot be examined count as not opening, instead of
// throwing.
bool bundle_opens(const std::filesystem::path& bundle) {
  std::error_code ec;
  return std::filesystem::is_regular_file(bundle / "Contents" / "Info.json", ec);
}

}  // namespace

std::optional<std::string> host_build_version(const std::filesystem::path& host) {
  return info_string(host, "CFBundleVersion");
}

// An own_pid of 0 means this process; any other value is kept. Without a bundle there is no host,
// and then key_present() is false and relaunching does nothing.
Updates::Updates(Deps deps) : deps_(std::move(deps)) {
  if (deps_.own_pid == 0) deps_.own_pid = ::getpid();
  if (deps_.self.bundle) {
    host_ = containing_app(*deps_.self.bundle, deps_.self.identifier.value_or(""));
  }
}

Updates::~Updates() = default;

// The first call decides and the answer is cached, so a host or key that changes later does not
// alter it for this object.
bool Updates::key_present() const {
  if (!key_present_) {
    if (!host_ || !bundle_opens(*host_)) {
      key_present_ = false;
    } else {
      std::string key = info_string(*host_, kUpdatePublicKeyInfoKey).value_or("");
      key_present_ = !updates_disabled(deps_.environment, key);
    }
  }
  return *key_present_;
}

void Updates::write_flag(const char* key, bool value) {
  if (!deps_.settings) return;
  if (auto err = deps_.settings->set(key, SettingValue(value))) {
    MV_WARN(kUpdatesTarget, "could not write a setting", {{"key", key}, {"error", *err}});
  }
}

void Updates::touch() {
  write_flag("updates.keyPresent", key_present());
  // Runs before the updater starts and also when updates are off, so an offer left in the settings
  // goes away once its build is running.
  retire_spent_offer();
  if (key_present() && host_ && bundle_opens(*host_)) {
    std::unique_ptr<Updater> made;
    if (deps_.make_updater) made = deps_.make_updater(*host_, deps_.self, *this);
    if (!made) {
      MV_ERROR(kUpdatesTarget, "the update framework could not start: this build has none");
      return;
    }
    if (auto err = made->start()) {
      MV_ERROR(kUpdatesTarget, fmt::format("the update framework could not start: {}", *err));
      return;
    }
    // The updater is kept only after start() succeeded. Until then updater_ is untouched, and
    // check_now() and reapply_schedule() do nothing while it is null.
    updater_ = std::move(made);
    updater_->set_automatic_checks(update_schedule_automatic(*deps_.settings));
    updater_->observe_can_check([this](std::optional<bool> can) {
      write_flag("updates.canCheck", can.value_or(false));
    });
    return;
  }
  MV_INFO(kUpdatesTarget,
          "updates are off: no host app, no public update key, or updates disabled for this run");
  write_flag("updates.canCheck", false);
}

void Updates::publish() {
  if (deps_.settings) {
    std::optional<SettingValue> value;
    if (store_.available()) value = SettingValue(*store_.available());
    if (auto err = deps_.settings->set("updates.available", value)) {
      MV_WARN(kUpdatesTarget, "could not write the waiting update", {{"error", *err}});
    }
  }
  // Posted after the setting is written, so whoever reacts to the signal can read the new value. A
  // failed write is logged and does not hold the signal back.
  if (auto err = post_signal(deps_.signal_dir, deps_.suite, Signal::updateAvailableChanged)) {
    MV_WARN(kUpdatesTarget, "could not post updateAvailableChanged", {{"error", *err}});
  }
}

void Updates::retire_spent_offer() {
  if (!deps_.settings) return;
  // Reads the settings and not the store, because the offer may have been saved by an earlier
  // process while this store is still empty. If the settings hold "1.4.0 (57)" and build 57 or
  // later is running, the offer is cleared everywhere.
  auto waiting = deps_.settings->get_string("updates.available");
  if (!waiting) return;
  std::string running = bundle_version_text(deps_.self.short_version, deps_.self.build_version);
  if (!offer_spent(*waiting, running)) return;
  MV_INFO(kUpdatesTarget, "the waiting update is the build now running: retiring it");
  store_.set_available(std::nullopt);
  store_.set_unseen(false);
  publish();
}

void Updates::relaunch_if_host_moved_on() {
  if (!host_) return;
  // The outer optional says whether the build was read, the inner one whether it was found. The
  // first call records the build to compare with, so a change shows in a later call; if none was
  // found then, later calls return here too.
  if (!host_version_at_launch_) host_version_at_launch_ = host_build_version(*host_);
  if (!*host_version_at_launch_) return;
  auto now = host_build_version(*host_);
  if (!now || *now == **host_version_at_launch_) return;
  MV_INFO(kUpdatesTarget, fmt::format("the host moved from build {} to {}; starting over",
                                      **host_version_at_launch_, *now));
  // The pid and the executable reach the shell as arguments, never inside the script text.
  core::sys::LaunchOptions launch;
  // The shell polls until this process is gone and then becomes the new one, so the two do not
  // overlap. The word "sh" fills $0, which makes the pid $1 and the executable $2.
  launch.argv = {"/bin/sh", "-c",
                 "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; exec \"$2\"", "sh",
                 std::to_string(deps_.own_pid), deps_.self.executable.string()};
  launch.group = core::sys::ProcessGroup::new_session;
  if (auto child = core::sys::launch(launch)) child->detach();
  if (deps_.terminate) deps_.terminate();
}

void Updates::check_now() {
  // Activation comes after this test, so a check that cannot start does not bring the app forward.
  if (!updater_ || !updater_->can_check_updates()) return;
  if (deps_.activate) deps_.activate();
  updater_->check_for_updates();
}

void Updates::reapply_schedule() {
  if (updater_ && deps_.settings) {
    updater_->set_automatic_checks(update_schedule_automatic(*deps_.settings));
  }
}

// An empty set is returned unless "updates.beta" is stored as true; an unset flag counts as false.
std::set<std::string> Updates::allowed_channels() {
  if (deps_.settings && deps_.settings->get_bool("updates.beta").value_or(false)) {
    return {"beta"};
  }
  return {};
}

void Updates::did_find_valid_update(const UpdateItem& item) {
  MV_INFO(kUpdatesTarget,
          fmt::format("update found: {} (build {})", item.display_version, item.version));
  store_.found(item.display_version, item.version);
  publish();
}

void Updates::did_not_find_update() {
  MV_INFO(kUpdatesTarget, "no update available");
  store_.set_available(std::nullopt);
  store_.set_unseen(false);
  publish();
}

void Updates::user_made_choice(int choice, const UpdateItem&) {
  // Only choice 0 drops the offer; after any other choice it stays waiting and nothing is
  // published.
  if (choice != 0) return;
  store_.set_available(std::nullopt);
  store_.set_unseen(false);
  publish();
}

// The updater waits for `done`, so each path has to end in calling it: at once without a host, a
// loop or running copies, otherwise when quit_copies() reports back. The quit signal goes out
// first in every case.
void Updates::will_install_update(std::function<void()> done) {
  if (auto err = post_signal(deps_.signal_dir, deps_.suite, Signal::quitApp)) {
    MV_WARN(kUpdatesTarget, "could not post quitApp", {{"error", *err}});
  }
  if (!host_ || !deps_.loop) {
    if (done) done();
    return;
  }
  // The trailing slash ends the prefix at the directory, so a sibling whose name merely begins
  // with "MacOS" does not match it.
  std::string prefix = (*host_ / "Contents" / "MacOS").string() + "/";
  std::string id = window_app_identifier(deps_.self.identifier.value_or(""));
  auto lister = deps_.list_copies ? deps_.list_copies
                                  : [](std::string_view i, std::string_view p) {
                                      return list_copies(i, p);
                                    };
  auto copies = lister(id, prefix);
  if (copies.empty()) {
    if (done) done();
    return;
  }
  // The pids handed to the callback are ignored, so the install goes on whatever they are.
  quit_copies(*deps_.loop, std::move(copies), deps_.quit_timings,
              [done = std::move(done)](std::vector<pid_t>) {
                if (done) done();
              });
}

void Updates::did_abort(std::string_view error) {
  MV_ERROR(kUpdatesTarget, fmt::format("update aborted: {}", error));
}

void Updates::will_handle_showing_update(bool handle_showing, const UpdateItem& item) {
  store_.found(item.display_version, item.version);
  publish();
  // Must follow found(), which sets the flag for a new offer. If the updater shows the update
  // itself, the user sees it there and the badge is not needed; otherwise the flag stays set.
  if (handle_showing) store_.set_unseen(false);
}

// Clears just the flag: the badge goes, while the offer and its row remain.
void Updates::did_receive_user_attention() { store_.set_unseen(false); }

void Updates::will_finish_update_session() { relaunch_if_host_moved_on(); }

}  // namespace merovane::menubar
