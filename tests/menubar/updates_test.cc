/*
 * Tests the update side of the menu bar app with a scripted updater in place of the framework's.
 * The text and policy functions and the store come first, then the Updates driver. UpdatesRig lays
 * out a host bundle in a temporary directory and hands the driver its settings, a manual loop and
 * counting callbacks; touch() then creates and starts the updater. What the driver publishes is
 * read back from settings keys, signal files and captured log lines. The last two tests start real
 * processes, for the quit before an install and the relaunch after the host's build has changed.
 */
#include "menubar/updates.h"

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "core/log/capture.h"
#include "menubar/settings_store.h"
#include "tests/menubar/fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

TEST(UpdateStoreTest, OffersBuildsAndPolicy) {
  // A build equal to the version adds nothing and is left out; a different one follows in
  // brackets, where build_number finds it again.
  EXPECT_EQ(offer_text("1.4.0", "1.4.0"), "1.4.0");
  EXPECT_EQ(offer_text("1.4.0", "57"), "1.4.0 (57)");
  struct Num {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // White space around the bracketed number and a sign before it are accepted, a gap between its
  // digits is not. A number past the 64-bit range gives no build rather than a clamped one:
  // 9223372036854775807 is read, one more is not.
  for (auto c : std::vector<Num>{{"1.4.0 (57)", 57},
                                 {"1.4.0 ( 57 )", 57},
                                 {"1.4.0 (\t+57)", 57},
                                 {"1.4 (-3)", -3},
                                 {"1.4.0", std::nullopt},
                                 {"1.4.0 (beta)", std::nullopt},
                                 {"1.4.0 )57(", std::nullopt},
                                 {"1.4.0 ()", std::nullopt},
                                 {"1.4.0 (-)", std::nullopt},
                                 {"1.4.0 (5 7)", std::nullopt},
                                 {"x (9223372036854775807)", INT64_MAX},
                                 {"x (9223372036854775808)", std::nullopt},
                                 {"x (-9223372036854775808)", INT64_MIN}}) {
    EXPECT_EQ(build_number(c.text), c.want) << c.text;
  }
  EXPECT_EQ(bundle_version_text("1.4.0", "57"), "1.4.0 (57)");
  EXPECT_EQ(bundle_version_text("1.4.0", std::nullopt), "1.4.0 (?)");
  // The first argument is the offer, the second the running version. An offer is spent when the
  // texts are equal or the running build is at least the offered one: offer 57 is spent under
  // build 60 but not under 50. With "(?)" on the running side there is no number to compare, so
  // only equal texts count.
  EXPECT_TRUE(offer_spent("1.4.0 (57)", "1.4.0 (57)"));
  EXPECT_TRUE(offer_spent("1.4.0 (57)", "1.4.1 (60)"));
  EXPECT_FALSE(offer_spent("1.4.0 (57)", "1.3.9 (50)"));
  EXPECT_FALSE(offer_spent("1.4.0 (57)", "1.4.0 (?)"));
  EXPECT_TRUE(offer_spent("1.4.0 (?)", "1.4.0 (?)"));

  using Env = std::map<std::string, std::string>;
  // The variable has to be exactly "1" to switch updates off; "0" and "true" leave them on.
  EXPECT_TRUE(updates_disabled(Env{{"MEROVANE_DISABLE_UPDATER", "1"}}, "key"));
  EXPECT_TRUE(updates_disabled(Env{{"MEROVANE_UI_TESTING", "1"}}, "key"));
  EXPECT_FALSE(updates_disabled(Env{{"MEROVANE_DISABLE_UPDATER", "0"}}, "key"));
  EXPECT_FALSE(updates_disabled(Env{{"MEROVANE_DISABLE_UPDATER", "true"}}, "key"));
  EXPECT_FALSE(updates_disabled(Env{{"MEROVANE_DISABLE_UPDATER", ""}}, "key"));
  EXPECT_TRUE(updates_disabled(Env{}, ""));

  UpdateStore store;
  int changes = 0;
  store.on_change = [&] { ++changes; };
  store.found("1.4.0", "57");
  EXPECT_EQ(store.available(), "1.4.0 (57)");
  EXPECT_TRUE(store.unseen());
  store.set_unseen(false);
  // The same offer turns up again at later checks, so finding it must not raise the unseen mark a
  // second time; the different offer of 1.5.0 below does.
  store.found("1.4.0", "57");  // seen already: stays seen
  EXPECT_FALSE(store.unseen());
  int before = changes;
  store.set_available("1.4.0 (57)");  // equal: no notification
  EXPECT_EQ(changes, before);
  store.found("1.5.0", "60");
  EXPECT_TRUE(store.unseen());
}

/// The framework's updater, scripted: it records what the driver asks of it.
struct FakeUpdater final : Updater {
  // Handed back by start(): a text makes the start fail with that reason, an empty optional lets
  // it succeed.
  std::optional<std::string> start_error;
  bool can_check = true;
  std::vector<std::string> calls;
  std::function<void(std::optional<bool>)> observer;

  std::optional<std::string> start() override {
    calls.push_back("start");
    return start_error;
  }
  void set_automatic_checks(bool on) override {
    calls.push_back(on ? "auto on" : "auto off");
  }
  // Reports the present value at once and keeps the observer, so the driver has a first answer as
  // soon as it subscribes and a test can push later ones through the observer field.
  void observe_can_check(std::function<void(std::optional<bool>)> o) override {
    observer = std::move(o);
    observer(can_check);
  }
  bool can_check_updates() const override { return can_check; }
  void check_for_updates() override { calls.push_back("check"); }
};

// One driver with its surroundings. The constructor builds the driver but does not start it: a
// test can still store settings or set start_error before it calls touch(). The flags choose
// whether the host's Info.json carries a public key and whether this app's bundle lies inside the
// host.
struct UpdatesRig {
  explicit UpdatesRig(std::map<std::string, std::string> env = {}, bool key = true,
                      bool inside_host = true, pid_t own = 0)
      : own_pid(own) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    host = dir / "Merovane.app";
    // The JSON object is left open here so that the key can be added; the closing brace comes with
    // the write. Build 57 is also the running build given to the driver below.
    std::string info = R"({"CFBundleIdentifier":"org.example.menu","CFBundleVersion":"57")";
    if (key) info += std::string(R"(,")") + kUpdatePublicKeyInfoKey + R"(":"abc=")";
    dir.write("Merovane.app/Contents/Info.json", info + "}");
    settings = std::make_unique<SettingsStore>(dir / "config", "S", "S");
    Updates::Deps deps;
    deps.loop = &loop;
    deps.settings = settings.get();
    deps.signal_dir = dir / "run/signals";
    deps.suite = "S";
    deps.self.identifier = "org.example.menu.agent";
    deps.self.short_version = "1.4.0";
    deps.self.build_version = "57";
    // The host bundle is on disk in both cases, so what makes the "no host" case is this path
    // alone.
    deps.self.bundle = inside_host
                           ? host / "Contents/Library/LoginItems/MerovaneAgent.app"
                           : dir / "build/MerovaneAgent.app";
    // Derived from the bundle, which must therefore be set first: the optional is dereferenced
    // here.
    deps.self.executable = *deps.self.bundle / "Contents/MacOS/MerovaneAgent";
    deps.environment = std::move(env);
    // Runs when the driver asks for its updater, which is why a start_error set after construction
    // still counts. The driver owns the updater; fake is a borrowed pointer, good only while the
    // driver keeps it.
    deps.make_updater = [this](const fs::path& h, const AppBundle&, Updates&) {
      made_for = h;
      auto u = std::make_unique<FakeUpdater>();
      u->start_error = start_error;
      fake = u.get();
      return u;
    };
    deps.activate = [this] { ++activations; };
    deps.terminate = [this] { ++terminations; };
    deps.own_pid = own_pid;
    updates = std::make_unique<Updates>(std::move(deps));
  }
  // Reads the stored setting rather than the driver's store, so it shows what was published.
  std::optional<std::string> available() { return settings->get_string("updates.available"); }
  // Removes the signal file as it looks, so a call tells whether a signal came since the last one.
  // Tests also call it just to clear an earlier signal.
  bool posted() {
    bool was = fs::exists(dir / "run/signals/S.updateAvailableChanged");
    fs::remove(dir / "run/signals/S.updateAvailableChanged");
    return was;
  }

  TempDir dir;
  fs::path host;
  testing::ManualLoop loop;
  std::unique_ptr<SettingsStore> settings;
  // Declared after the loop and the settings it points to, so that it is destroyed before them.
  std::unique_ptr<Updates> updates;
  FakeUpdater* fake = nullptr;
  std::optional<fs::path> made_for;
  std::optional<std::string> start_error;
  int activations = 0, terminations = 0;
  pid_t own_pid = 0;
};

TEST(UpdatesTest, OffWhenDisabledOrWithoutKeyOrHost) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool key, inside;
  };
  for (const auto& c : std::vector<Case>{
           {"disabled", {{"MEROVANE_DISABLE_UPDATER", "1"}}, true, true},
           {"ui testing", {{"MEROVANE_UI_TESTING", "1"}}, true, true},
           {"no key (the Linux build)", {}, false, true},
           {"no host", {}, true, false}}) {
    core::telemetry::ScopedCapture capture("merovane_menubar=trace");
    UpdatesRig rig(c.env, c.key, c.inside);
    rig.updates->touch();
    // False in the first two cases too, although their Info.json holds a key: this tells whether
    // updates can run, not whether a key was found.
    EXPECT_FALSE(rig.updates->key_present()) << c.what;
    EXPECT_EQ(rig.settings->get_bool("updates.keyPresent"), false) << c.what;
    EXPECT_EQ(rig.settings->get_bool("updates.canCheck"), false) << c.what;
    EXPECT_FALSE(rig.made_for) << c.what;
    EXPECT_EQ(rig.updates->updater(), nullptr);
    // Without an updater the request is dropped before the app is brought to the front.
    rig.updates->check_now();
    EXPECT_EQ(rig.activations, 0);
    bool logged = false;
    for (const auto& l : capture.lines()) logged |= l.find("updates are off") != std::string::npos;
    EXPECT_TRUE(logged) << c.what;
  }
}

TEST(UpdatesTest, ScriptedUpdaterThroughEveryState) {
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  UpdatesRig rig;
  // set() returns an error when it fails, so false means stored. It comes before touch() because
  // the schedule is applied there, right after the start.
  ASSERT_FALSE(rig.settings->set("updates.auto", SettingValue(false)));
  rig.updates->touch();
  ASSERT_TRUE(rig.fake);
  EXPECT_EQ(*rig.made_for, rig.host);
  EXPECT_EQ(rig.fake->calls, (std::vector<std::string>{"start", "auto off"}));
  EXPECT_EQ(rig.settings->get_bool("updates.keyPresent"), true);
  EXPECT_EQ(rig.settings->get_bool("updates.canCheck"), true);
  rig.fake->observer(false);
  EXPECT_EQ(rig.settings->get_bool("updates.canCheck"), false);
  rig.fake->observer(std::nullopt);
  EXPECT_EQ(rig.settings->get_bool("updates.canCheck"), false);
  rig.fake->observer(true);

  // Check now: to the front, then the check; not while the updater says it cannot.
  rig.updates->check_now();
  EXPECT_EQ(rig.activations, 1);
  // The observer is not told of this change, so the last value pushed is still true: check_now has
  // to ask the updater itself.
  rig.fake->can_check = false;
  rig.updates->check_now();
  EXPECT_EQ(rig.activations, 1);
  EXPECT_EQ(std::count(rig.fake->calls.begin(), rig.fake->calls.end(), "check"), 1);
  rig.fake->can_check = true;

  // Found: waiting and unseen, published.
  rig.posted();
  UpdateItem item{"1.5.0", "60"};
  rig.updates->did_find_valid_update(item);
  EXPECT_EQ(rig.updates->store().available(), "1.5.0 (60)");
  EXPECT_TRUE(rig.updates->store().unseen());
  EXPECT_EQ(rig.available(), "1.5.0 (60)");
  EXPECT_TRUE(rig.posted());
  // Shown by the framework itself: seen.
  EXPECT_FALSE(rig.updates->should_handle_showing_scheduled_update(false));
  EXPECT_TRUE(rig.updates->should_handle_showing_scheduled_update(true));
  rig.updates->will_handle_showing_update(true, item);
  EXPECT_FALSE(rig.updates->store().unseen());
  // A newer one that the framework leaves to the tray stays unseen, until attention.
  UpdateItem newer{"1.6.0", "61"};
  // No find was reported for this item, so the showing itself must record the offer: 1.6.0 (61)
  // replaces 1.5.0 (60).
  rig.updates->will_handle_showing_update(false, newer);
  EXPECT_TRUE(rig.updates->store().unseen());
  // Attention clears the unseen mark but keeps the offer; it is still available until skipped.
  rig.updates->did_receive_user_attention();
  EXPECT_FALSE(rig.updates->store().unseen());
  EXPECT_EQ(rig.available(), "1.6.0 (61)");
  // A choice other than skip changes nothing; skip clears.
  rig.updates->user_made_choice(1, newer);
  EXPECT_EQ(rig.available(), "1.6.0 (61)");
  rig.updates->user_made_choice(0, newer);
  EXPECT_EQ(rig.available(), std::nullopt);
  EXPECT_FALSE(rig.updates->store().available());
  // None found.
  rig.updates->did_find_valid_update(item);
  rig.posted();
  rig.updates->did_not_find_update();
  EXPECT_FALSE(rig.updates->store().available());
  EXPECT_FALSE(rig.updates->store().unseen());
  EXPECT_EQ(rig.available(), std::nullopt);
  EXPECT_TRUE(rig.posted());

  // Channels follow "updates.beta".
  EXPECT_TRUE(rig.updates->allowed_channels().empty());
  ASSERT_FALSE(rig.settings->set("updates.beta", SettingValue(true)));
  EXPECT_EQ(rig.updates->allowed_channels(), std::set<std::string>{"beta"});
  // The settings signal re-applies the schedule.
  ASSERT_FALSE(rig.settings->set("updates.auto", SettingValue(true)));
  rig.updates->reapply_schedule();
  EXPECT_EQ(rig.fake->calls.back(), "auto on");
  EXPECT_TRUE(rig.updates->should_relaunch_application());
  EXPECT_TRUE(rig.updates->supports_gentle_scheduled_update_reminders());

  rig.updates->did_abort("the signature does not match");
  std::vector<std::string> want = {"update found: 1.5.0 (build 60)", "no update available",
                                   "update aborted: the signature does not match"};
  for (const auto& w : want) {
    bool found = false;
    for (const auto& l : capture.lines()) found |= l.find(w) != std::string::npos;
    EXPECT_TRUE(found) << w;
  }
}

TEST(UpdatesTest, FailedStartLeavesNoUpdater) {
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  UpdatesRig rig;
  rig.start_error = "feed address missing";
  rig.updates->touch();
  EXPECT_EQ(rig.updates->updater(), nullptr);
  // Left unset, unlike the false written when updates are off.
  EXPECT_EQ(rig.settings->get_bool("updates.canCheck"), std::nullopt);
  rig.updates->check_now();
  EXPECT_EQ(rig.activations, 0);
  bool found = false;
  for (const auto& l : capture.lines()) {
    found |= l.find("the update framework could not start: feed address missing") !=
             std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST(UpdatesTest, SpentOfferRetiredAtStart) {
  struct Case {
    const char* stored;
    bool retired;
  };
  // The running build is 57, so offers of 57 and 50 are spent, while 60 is still ahead and must
  // survive without a signal.
  for (auto c : std::vector<Case>{{"1.4.0 (57)", true}, {"1.3.0 (50)", true}, {"1.5.0 (60)", false}}) {
    core::telemetry::ScopedCapture capture("merovane_menubar=trace");
    UpdatesRig rig;
    // Stored before touch(), which is where a leftover offer is weighed against the running build.
    ASSERT_FALSE(rig.settings->set("updates.available", SettingValue(std::string(c.stored))));
    rig.updates->touch();
    EXPECT_EQ(rig.available().has_value(), !c.retired) << c.stored;
    EXPECT_EQ(rig.posted(), c.retired) << c.stored;
    bool logged = false;
    for (const auto& l : capture.lines()) {
      logged |= l.find("the waiting update is the build now running: retiring it") != std::string::npos;
    }
    EXPECT_EQ(logged, c.retired) << c.stored;
  }
}

TEST(UpdatesTest, BeforeInstallTheWindowAppInTheHostQuits) {
  UpdatesRig rig;
  // A copy of the window app in the host (quits on request) and one elsewhere (left alone).
  fs::path in_host = rig.host / "Contents/MacOS/Merovane";
  fs::path elsewhere = rig.dir / "other/Merovane.app/Contents/MacOS/Merovane";
  for (const auto& exe : {in_host, elsewhere}) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(WINDOW_APP_STAND_IN_PATH, exe);
  }
  // Both bundles carry the same identifier, so the identifier alone cannot tell the two apart;
  // where the copy runs from has to count.
  rig.dir.write("other/Merovane.app/Contents/Info.json", R"({"CFBundleIdentifier":"org.example.menu"})");
  fs::path log = rig.dir / "w.log";
  merovane::testing::StartOptions opts;
  opts.env = merovane::testing::make_env({{"STAND_IN_WINDOW_LOG", log.string()}});
  pid_t a = merovane::testing::start_process({in_host.string()}, opts);
  pid_t b = merovane::testing::start_process({elsewhere.string()}, opts);
  // Both copies must have logged that they are ready, or the quit request could come before they
  // can act on it.
  ASSERT_TRUE(merovane::testing::eventually([&] {
    auto t = core::fs::read_file(log).value_or("");
    return t.find("ready " + std::to_string(a)) != std::string::npos &&
           t.find("ready " + std::to_string(b)) != std::string::npos;
  }));

  bool done = false;
  rig.updates->will_install_update([&] { done = true; });
  EXPECT_TRUE(fs::exists(rig.dir / "run/signals/S.quitApp"));
  // The copy quits in real time, while the grace before a kill runs on the test's clock: that
  // clock moves only once the copy has ended, or a busy machine's slow copy is killed.
  EXPECT_EQ(merovane::testing::wait_exit(a), 0);
  ASSERT_TRUE(merovane::testing::eventually([&] {
    rig.loop.advance(100ms);
    return done;
  }));
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not changed state.
  EXPECT_EQ(::waitpid(b, &status, WNOHANG), 0);  // still running, never asked
  ::kill(b, SIGKILL);
  merovane::testing::wait_exit(b);
}

TEST(UpdatesTest, ChangedHostBuildRelaunchesAfterThisProcessEnds) {
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  // The process the relaunch waits for stands in for this app.
  pid_t waited = merovane::testing::start_process({"/bin/sleep", "60"});
  ASSERT_GT(waited, 0);
  // The driver takes the sleeping process for itself, so ending that process plays the end of this
  // app while the test runs on.
  UpdatesRig rig({}, true, true, waited);
  // This app's executable is the logging stand-in, so its new start shows in the log.
  fs::path exe = rig.host / "Contents/Library/LoginItems/MerovaneAgent.app/Contents/MacOS/MerovaneAgent";
  fs::create_directories(exe.parent_path());
  fs::copy_file(WINDOW_APP_STAND_IN_PATH, exe);
  // The driver starts the relaunched copy, not start_process, so the log path has to reach it
  // through this process's environment and is taken out again afterwards.
  fs::path log = rig.dir / "relaunch.log";
  ::setenv("STAND_IN_WINDOW_LOG", log.c_str(), 1);

  rig.updates->will_finish_update_session();  // the first end only records build 57
  // The build is still 57, so a second end of a session changes nothing.
  rig.updates->will_finish_update_session();
  EXPECT_EQ(rig.terminations, 0);
  // 56 is lower than 57: a change in either direction counts, not just a newer build.
  rig.dir.write("Merovane.app/Contents/Info.json",
                R"({"CFBundleIdentifier":"org.example.menu","CFBundleVersion":"56"})");
  rig.updates->will_finish_update_session();
  EXPECT_EQ(rig.terminations, 1);
  bool logged = false;
  for (const auto& l : capture.lines()) {
    logged |= l.find("the host moved from build 57 to 56; starting over") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  ::kill(waited, SIGTERM);
  // Also reaps the child. Until then its pid still exists as a zombie, and a wait for that pid to
  // vanish would not end.
  merovane::testing::wait_exit(waited);
  std::string text;
  ASSERT_TRUE(merovane::testing::eventually([&] {
    text = core::fs::read_file(log).value_or("");
    return text.find("ready ") != std::string::npos;
  }));
  ::unsetenv("STAND_IN_WINDOW_LOG");
  // The pid follows "ready ", which is six characters long, and stoi stops at the first character
  // that is not a digit. It is needed to end the relaunched copy, which would otherwise outlive
  // the test.
  pid_t relaunched = std::stoi(text.substr(text.find("ready ") + 6));
  ::kill(relaunched, SIGKILL);
  ::waitpid(relaunched, nullptr, 0);
}

}  // namespace
}  // namespace merovane::menubar
