/*
 * Checks the model behind the tray: how coordinator pictures, link notes and client polls become
 * the headline, the staleness and the change notices, and when the app installs or replaces the
 * coordinator. Most tests drive the model by hand, with a loop whose clock they advance and a
 * runner that records commands and answers at once unless told to hold. Creating a model already
 * starts the coordinator install and the first status poll, so a rig must set its runner up first.
 * Later tests use the real process runner with scripts in place of the client and the coordinator,
 * and one runs the real program. Those wait on a main context or a log file, since the results
 * come from other processes.
 */
#include "menubar/app_model.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "core/text/clip.h"
#include "menubar/tray.h"
#include "tests/menubar/fakes.h"
#include "tests/support/process.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::ManualLoop;
using Field = AppModel::Field;

// A picture without a build says nothing of which version the coordinator runs, so it gives no
// cause to replace it.
UiSnapshot picture(std::string mode = "on", std::optional<std::string> build = std::nullopt) {
  UiSnapshot s;
  s.schema = 1;
  s.switch_view.mode = std::move(mode);
  s.mirror_build = std::move(build);
  return s;
}

WorkerView worker(std::string id, std::string link, std::optional<std::string> host) {
  WorkerView w;
  w.id = std::move(id);
  w.link = std::move(link);
  w.host = std::move(host);
  return w;
}

/// A model on a hand-driven loop with a recording runner; the test publishes the client's
/// events itself.
struct ModelRig {
  explicit ModelRig(ProcessRole role = ProcessRole::agent, bool installed = true,
                    AppBundle app = default_app(), bool hold = false) {
    // Set before the model exists, because creating it already asks the runner for the install and
    // the first poll.
    runner.installed = installed;
    runner.hold = hold;
    AppModel::Deps deps;
    deps.loop = &loop;
    deps.runner = &runner;
    deps.events = events;
    deps.app = std::move(app);
    // Reads the member at each call, so a test can change the default pause after the model was
    // made.
    deps.default_pause = [this] { return pause; };
    model = AppModel::create(role, std::move(deps));
    // Attached after creation, so what changed while the model was being made is not in the list.
    model->on_change([this](Field f) { changes.push_back(f); });
  }
  static AppBundle default_app() {
    AppBundle app;
    app.bundle = "/Applications/Merovane.app/Contents/Library/LoginItems/MerovaneAgent.app";
    app.short_version = "0.3.10";
    return app;
  }
  // Events reach the model through the loop. Draining it here means that the model has taken the
  // event when this returns.
  void publish(MirrorEvent e) {
    events->publish(std::move(e));
    loop.drain();
  }
  std::size_t count(Field f) const { return std::count(changes.begin(), changes.end(), f); }

  // The model holds plain pointers to the loop and the runner, so both are declared before it and
  // are destroyed after it.
  ManualLoop loop;
  FakeRunner runner;
  std::shared_ptr<MirrorEvents> events = std::make_shared<MirrorEvents>();
  std::string pause = "2h";
  std::shared_ptr<AppModel> model;
  std::vector<Field> changes;
};

TEST(AppModelTest, Headline) {
  // Without a client the switch is the coordinator's; the missing client is said once, at
  // start, and the tray's row says it, not the headline for as long as the app runs.
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  ModelRig missing(ProcessRole::agent, /*installed=*/false);
  EXPECT_EQ(missing.model->headline(), "Merovane: ?");
  missing.publish(MirrorEvent::picture(picture("on")));
  EXPECT_EQ(missing.model->headline(), "Merovane: ON");
  missing.publish(MirrorEvent::picture(picture("pause")));
  EXPECT_EQ(missing.model->headline(), "Merovane: paused");
  // A minute without pictures is long enough for the picture to go stale, and the hint about the
  // client must still not be logged again.
  missing.loop.advance(60s);
  std::size_t said = 0;
  for (const auto& line : capture.lines()) {
    if (line.find(std::string(kInstallCliHow)) != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1u);

  // Holding the runner's answers shows the time between the start and the first poll's result,
  // which a runner that answers at once would hide.
  ModelRig rig(ProcessRole::agent, true, ModelRig::default_app(), /*hold=*/true);
  EXPECT_EQ(rig.model->headline(), "Merovane: ?");  // until the first poll or picture
  ASSERT_EQ(rig.runner.held.size(), 1u);
  // Lets the held status answer through. The fake's usual answer reports the mode as on.
  rig.runner.held[0]();
  EXPECT_EQ(rig.model->headline(), "Merovane: ON");
  rig.runner.hold = false;
  // An empty result stands for a client that gave no answer at all. From here on the mode can only
  // come from pictures.
  rig.runner.answer = [](const std::vector<std::string>&) { return std::nullopt; };
  struct Case {
    const char* mode;
    const char* want;
  } cases[] = {{"on", "Merovane: ON"},       {"off", "Merovane: OFF"},
               {"pause", "Merovane: paused"}, {"ON", "Merovane: ?"},
               {"paused", "Merovane: ?"}};
  // Modes are matched exactly. "ON" in capitals and "paused" are not mode words, so the headline
  // shows a question mark rather than the nearest guess.
  for (const auto& c : cases) {
    rig.publish(MirrorEvent::picture(picture(c.mode)));
    EXPECT_EQ(rig.model->headline(), c.want) << c.mode;
  }
  // The poll's failure takes the headline over even though a picture was there; the next picture
  // alone brings it back, without a good poll.
  rig.model->poll_once();  // the client fails: unreachable until the next picture
  EXPECT_EQ(rig.model->headline(), "Merovane: CLI unreachable");
  rig.publish(MirrorEvent::picture(picture("on")));
  EXPECT_EQ(rig.model->headline(), "Merovane: ON");
}

TEST(AppModelTest, NeedsYouAndLiveOffLan) {
  ModelRig rig;
  EXPECT_EQ(rig.model->needs_you_count(), 0u);
  EXPECT_FALSE(rig.model->another_worker_live_off_lan("a"));
  UiSnapshot s = picture();
  s.latches.resize(2);
  // Only "a" counts as live and away from the local network: "b" is lost, "c" has no host, and "d"
  // has a private address, which must be seen behind the "me@" part. So asking on behalf of "a"
  // finds no other worker, while asking for "d" finds "a".
  s.workers = {worker("a", "live", "vps.example.com"), worker("b", "lost", "far.example.com"),
               worker("c", "live", std::nullopt), worker("d", "live", "me@10.0.0.4")};
  rig.publish(MirrorEvent::picture(s));
  EXPECT_EQ(rig.model->needs_you_count(), 2u);
  EXPECT_FALSE(rig.model->another_worker_live_off_lan("a"));  // the only one is itself
  EXPECT_TRUE(rig.model->another_worker_live_off_lan("d"));
  // Past the 25 s limit the two latches are still in the last picture, but they must no longer be
  // counted as current.
  rig.loop.advance(27s);
  EXPECT_TRUE(rig.model->mirror_stale());
  EXPECT_EQ(rig.model->needs_you_count(), 0u);
}

TEST(AppModelTest, NotificationsEqualModeQuietEverySnapshotHeard) {
  ModelRig rig;
  rig.publish(MirrorEvent::picture(picture("on")));
  // Drops the notices of the first picture, so that the counts below belong to the repeated one
  // alone.
  rig.changes.clear();
  rig.publish(MirrorEvent::picture(picture("on")));
  EXPECT_EQ(rig.count(Field::snapshot), 1u);
  EXPECT_EQ(rig.count(Field::mode), 0u);
  EXPECT_EQ(rig.count(Field::reachable), 0u);
  rig.publish(MirrorEvent::picture(picture("off")));
  EXPECT_EQ(rig.count(Field::snapshot), 2u);
  EXPECT_EQ(rig.count(Field::mode), 1u);

  // A down note keeps the picture and the mode; the next picture clears the note.
  rig.publish(MirrorEvent::down("mirror link lost - reconnecting"));
  EXPECT_EQ(rig.model->mirror_note(), "mirror link lost - reconnecting");
  EXPECT_EQ(rig.model->mode(), "off");
  ASSERT_TRUE(rig.model->snapshot());
  // The mode goes from off to pause together with a reason. The picture after it has the same mode
  // and no reason, so the old reason has to go although the mode did not change.
  UiSnapshot with_reason = picture("pause");
  with_reason.switch_view.reason = "lunch";
  rig.publish(MirrorEvent::picture(with_reason));
  EXPECT_FALSE(rig.model->mirror_note());
  EXPECT_EQ(rig.model->reason(), "lunch");
  rig.publish(MirrorEvent::picture(picture("pause")));
  EXPECT_FALSE(rig.model->reason());  // a switch without reason clears it
}

TEST(AppModelTest, StaleTwentyFiveSecondsAfterTheLastSnapshotWhateverTheWallClock) {
  ModelRig rig;
  rig.loop.advance(60s);
  EXPECT_FALSE(rig.model->mirror_stale());  // no picture yet: never stale
  rig.publish(MirrorEvent::picture(picture()));
  // The second picture comes at 10 s. At 34 s the first would be too old, but only 24 s have
  // passed since the second; 2 s more make 26 and cross the limit.
  rig.loop.advance(10s);
  rig.publish(MirrorEvent::picture(picture()));  // restarts the timer
  rig.loop.advance(24s);
  EXPECT_FALSE(rig.model->mirror_stale());
  rig.loop.advance(2s);
  EXPECT_TRUE(rig.model->mirror_stale());
  rig.publish(MirrorEvent::picture(picture()));
  EXPECT_FALSE(rig.model->mirror_stale());

  // The wall clock steps back an hour: the picture still ages on the boot clock.
  rig.loop.step_wall(-1h);
  rig.loop.advance(26s);
  EXPECT_TRUE(rig.model->mirror_stale());
}

// A job that ended after the coordinator stopped must not go on showing as running: what the
// last picture says is unknown from the moment the link is known lost, not 25 s later.
TEST(AppModelTest, ThePictureIsUnknownFromTheMomentTheCoordinatorIsGone) {
  UiSnapshot busy = picture();
  WorkerView w = worker("mini", "live", "mini.local");
  w.enabled = true;
  w.claimable = true;
  w.jobs_running = 1;
  busy.workers = {w};
  // Takes the first machine or stale row of the tray, the place where a lost link would show. The
  // text "(none)" means that the tray has neither.
  const auto machine_line = [](const AppModel& m) {
    for (const auto& e : tray_entries(TrayState::of(m, nullptr, false))) {
      if (e.kind == TrayEntry::Kind::machine || e.kind == TrayEntry::Kind::stale) {
        return entry_text(e);
      }
    }
    return std::string("(none)");
  };
  const std::string running = "machine [blue] mini | 1 job";
  const std::string unknown = "stale [grey] fleet state unknown - mirror unreachable";
  for (const std::string& note : {std::string(mirror_notes::kLinkLost),
                                 std::string(mirror_notes::kNotRunning),
                                 std::string(mirror_notes::kNoPicture)}) {
    SCOPED_TRACE(note);
    ModelRig rig;
    rig.publish(MirrorEvent::picture(busy));
    EXPECT_EQ(machine_line(*rig.model), running);
    // Only 5 s old, the picture is far from stale by age, so the change below can come from the
    // note alone.
    rig.loop.advance(5s);
    rig.publish(MirrorEvent::down(note));
    EXPECT_TRUE(rig.model->mirror_stale());
    EXPECT_EQ(machine_line(*rig.model), unknown);
    // The staleness timer's passes keep it so, also the one when the picture is just 25 s old.
    rig.loop.advance(20s);
    // Now 5 + 20 = 25 s old, right at the age limit. A timer pass that looked at age alone could
    // call the picture fresh again here.
    EXPECT_EQ(machine_line(*rig.model), unknown);
    rig.loop.advance(10s);
    EXPECT_EQ(machine_line(*rig.model), unknown);
    // The coordinator is back: its picture is shown again.
    rig.publish(MirrorEvent::picture(busy));
    EXPECT_FALSE(rig.model->mirror_stale());
    EXPECT_EQ(machine_line(*rig.model), running);
  }
  // Without any picture there is nothing to mark.
  ModelRig fresh;
  fresh.publish(MirrorEvent::down(std::string(mirror_notes::kNotRunning)));
  EXPECT_FALSE(fresh.model->mirror_stale());
  EXPECT_EQ(machine_line(*fresh.model), "(none)");
}

TEST(AppModelTest, PollerQuietWhilePicturesFlowBackWithinThirtySecondsOfANote) {
  ModelRig rig;
  EXPECT_EQ(rig.runner.status_polls(), 1u);  // at start
  // Three turns of 3 s fit into 9 s, and with the poll at the start that makes 4.
  rig.loop.advance(9s);
  EXPECT_EQ(rig.runner.status_polls(), 4u);  // every 3 s without a picture
  rig.publish(MirrorEvent::picture(picture()));
  // One more turn goes by before counting, so a poll that was already due does not blur the
  // comparison.
  rig.loop.advance(3s);
  std::size_t before = rig.runner.status_polls();
  for (int i = 0; i < 4; ++i) {
    // A picture every 20 s stays inside the 25 s limit, so 80 s pass in which no poll may run.
    rig.loop.advance(20s);
    rig.publish(MirrorEvent::picture(picture()));
  }
  EXPECT_EQ(rig.runner.status_polls(), before);
  rig.publish(MirrorEvent::down("mirror link lost - reconnecting"));
  rig.loop.advance(30s);
  EXPECT_GT(rig.runner.status_polls(), before);
  // By now polling has its usual pace again, so 6 s must add exactly two polls.
  std::size_t after = rig.runner.status_polls();
  rig.loop.advance(6s);
  EXPECT_EQ(rig.runner.status_polls(), after + 2);
}

TEST(AppModelTest, PollAppliesKeys) {
  ModelRig rig;
  // The keys are spread over two lines, and the dash stands for no value: air_id has to end up
  // unset, not as the text "-".
  std::string out = "mode=pause reason=menubar\nbuild=0.3.10 air_id=-";
  int status = 0;
  // Holds the output and the status by reference, so a change to either variable takes effect at
  // the next poll.
  rig.runner.answer = [&](const std::vector<std::string>&) -> std::optional<CommandResult> {
    return CommandResult{status, out, ""};
  };
  rig.model->poll_once();
  EXPECT_TRUE(rig.model->reachable());
  EXPECT_EQ(rig.model->mode(), "pause");
  EXPECT_EQ(rig.model->reason(), "menubar");
  EXPECT_EQ(rig.model->cli_build(), "0.3.10");
  EXPECT_FALSE(rig.model->air_id());
  // This output leaves out the reason and the build, and the two are treated differently: a
  // missing reason clears the old one, while a missing build keeps what was known.
  out = "mode=on air_id=air-9";
  rig.model->poll_once();
  EXPECT_FALSE(rig.model->reason());
  EXPECT_EQ(rig.model->cli_build(), "0.3.10");
  EXPECT_EQ(rig.model->air_id(), "air-9");
  // A non-zero exit status counts as a client that cannot be reached. That is the only notice
  // sent, and the last known mode stays.
  status = 1;
  rig.changes.clear();
  rig.model->poll_once();
  EXPECT_EQ(rig.changes, std::vector<Field>{Field::reachable});
  EXPECT_EQ(rig.model->mode(), "on");
}

TEST(AppModelTest, ParseKv) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"mode=pause reason=menubar\nbuild=0.3.10\tair_id=-",
       {{"mode", "pause"}, {"reason", "menubar"}, {"build", "0.3.10"}, {"air_id", "-"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"=rest", {{"", "rest"}}},
      {"noequals mode=on", {{"mode", "on"}}},
      {"reason=two words x=1", {{"reason", "two"}, {"x", "1"}}},
      {"mode=on mode=off", {{"mode", "off"}}},
      {"empty= \n\n", {{"empty", ""}}},
      {"", {}},
  };
  // Pairs are split at white space and then at their first equals sign, so "a=b=c" gives "b=c". A
  // word without an equals sign is dropped, which is why "two words" keeps only "two". An empty
  // name or value is kept, and the last of two equal names wins.
  for (const auto& c : cases) EXPECT_EQ(parse_kv(c.text), c.want) << c.text;
}

TEST(AppModelTest, RunThenPoll) {
  ModelRig rig;
  // Forgets the status poll made at the start, so the list compared below holds the command and
  // its follow-up poll only.
  rig.runner.runs.clear();
  bool done = false;
  rig.model->run({"off", "--reason", "menubar"}, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(rig.runner.runs, (std::vector<std::vector<std::string>>{
                                 {"off", "--reason", "menubar"}, {"status", "--porcelain"}}));
  rig.pause = "8h";
  EXPECT_EQ(rig.model->default_pause(), "8h");
}

TEST(AppModelTest, RunThroughTheRealRunnerAndClient) {
  merovane::testing::TempDir dir;
  merovane::testing::StandIn cli(dir / "bin", "merovane");
  GMainContext* context = g_main_context_new();
  {
    // The inner block ends the model, the runner and the loop before the context they run on is
    // released.
    GLibLoop loop(context);
    RunnerPlaces places;
    places.home = dir / "home";
    places.system_dirs = {dir / "bin"};
    ProcessRunner runner(loop, places);
    AppModel::Deps deps;
    deps.loop = &loop;
    deps.runner = &runner;
    deps.events = std::make_shared<MirrorEvents>();
    auto model = AppModel::create(ProcessRole::agent, std::move(deps));
    // Waits for the poll made at the start to be answered, so that it cannot be mistaken for the
    // one that follows the command.
    EXPECT_TRUE(iterate_until(context, [&] { return model->mode() == "on"; }, 20s));
    bool done = false;
    model->run({"off", "--reason", "menubar"}, [&] { done = true; });
    EXPECT_TRUE(iterate_until(context, [&] { return done; }, 20s));
    auto calls = cli.calls();
    // Searched for rather than expected at a fixed place, since timed polls may come before it.
    // The runner puts "--via app" in front of each command.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "--via app off --reason menubar"), calls.end());
    EXPECT_EQ(calls.back(), "--via app status --porcelain");
    // The mode is already off once the callback has run, so the callback has to come after the
    // answer to the follow-up poll, not just after the command.
    EXPECT_EQ(model->mode(), "off");
    EXPECT_EQ(model->reason(), "menubar");
    EXPECT_EQ(model->headline(), "Merovane: OFF");
  }
  g_main_context_unref(context);
}

TEST(AppModelTest, ProvisionalPruning) {
  UiSnapshot s = picture();
  s.workers = {worker("lab-mini", "live", {}), worker("studio.lan", "live", {})};
  // "studio.lan" goes because a worker has that very id, and "mini.local" goes although "lab-mini"
  // is not equal to it. Sharing ".lan" is not enough, so "other.lan" stays. "..." has nothing in
  // front of its first dot, and that emptiness must not match every worker.
  EXPECT_EQ(prune_provisional({"mini.local", "studio.lan", "other.lan", "...", "x"}, s),
            (std::vector<std::string>{"other.lan", "...", "x"}));
}

TEST(AppModelTest, StewardshipInstallsOnceAndReplacesOnce) {
  {
    ModelRig equal;
    EXPECT_EQ(equal.runner.coordinator_runs.size(), 1u);  // the install at start
    // The build's part after the plus sign is left out of the comparison, so this equals the app's
    // 0.3.10. The next picture has no build at all, which must not count as a difference.
    equal.publish(MirrorEvent::picture(picture("on", "0.3.10+f5b4d1b58")));
    equal.publish(MirrorEvent::picture(picture("on", std::nullopt)));
    EXPECT_EQ(equal.runner.coordinator_runs.size(), 1u);
    EXPECT_FALSE(equal.model->mirror_replaced());
  }
  {
    ModelRig other;
    other.publish(MirrorEvent::picture(picture("on", "0.3.9+abc")));
    EXPECT_EQ(other.runner.coordinator_runs.size(), 2u);
    // Replacing is the same command as installing, so only the number of runs tells the two apart.
    EXPECT_EQ(other.runner.coordinator_runs.back(), std::vector<std::string>{"install"});
    other.publish(MirrorEvent::picture(picture("on", "0.3.8")));
    EXPECT_EQ(other.runner.coordinator_runs.size(), 2u);  // at most once per process
  }
  {
    // The window role leaves the coordinator alone: no install at the start, and no replacement
    // for a different build.
    ModelRig window(ProcessRole::window);
    window.publish(MirrorEvent::picture(picture("on", "0.3.9")));
    EXPECT_TRUE(window.runner.coordinator_runs.empty());
  }
  {
    AppBundle translocated = ModelRig::default_app();
    // macOS may run a downloaded app from a temporary translocated path. A coordinator installed
    // from there would depend on a place that goes away, so this copy must neither install nor
    // replace.
    translocated.bundle = "/private/var/folders/x/AppTranslocation/1/d/MerovaneAgent.app";
    ModelRig rig(ProcessRole::agent, true, translocated);
    rig.publish(MirrorEvent::picture(picture("on", "0.3.9")));
    EXPECT_TRUE(rig.runner.coordinator_runs.empty());
  }
}

TEST(AppModelTest, FailedReplacementLogsTheExactLine) {
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  ModelRig rig;
  // Set after the rig was made, so the install at the start has succeeded and only the replacement
  // fails.
  rig.runner.coordinator_answer = [](const std::vector<std::string>&) {
    return std::optional<CommandResult>(CommandResult{1, "", "install: lock busy"});
  };
  // This build is newer than the app's 0.3.10, which shows that any difference leads to a
  // replacement, not only an older coordinator.
  rig.publish(MirrorEvent::picture(picture("on", "0.4.0+abc")));
  bool found = false;
  for (const auto& line : capture.lines()) {
    if (line.find("mirror could not be replaced (ran 0.4.0+abc): install: lock busy") !=
        std::string::npos) {
      found = true;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found);

  core::telemetry::ScopedCapture ok_capture("merovane_menubar=trace");
  // The fake's usual answer is success, so the same picture now has to give the line that names
  // both versions.
  ModelRig ok;
  ok.publish(MirrorEvent::picture(picture("on", "0.4.0+abc")));
  bool replaced = false;
  for (const auto& line : ok_capture.lines()) {
    replaced |= line.find("mirror replaced: it ran 0.4.0+abc, this app is 0.3.10") !=
                std::string::npos;
  }
  EXPECT_TRUE(replaced);
}

}  // namespace
}  // namespace merovane::menubar

namespace merovane::menubar {
namespace {

/// An agent model over the real runner, for the app whose program is `executable`, on a main
/// context of its own.
struct RealRunnerRig {
  // The order of the members matters: the context comes first and the model last, so the model is
  // gone before the runner, the loop and the context it uses. The runner's places are made by a
  // static function because they are needed before the body runs.
  RealRunnerRig(const std::filesystem::path& executable, const std::filesystem::path& home)
      : loop(owned.context), runner(loop, places_of(executable, home)) {
    AppModel::Deps deps;
    deps.loop = &loop;
    deps.runner = &runner;
    deps.events = events;
    // Taken from the runner, so that the model and the runner agree on which app this is.
    deps.app = runner.places().app;
    model = AppModel::create(ProcessRole::agent, std::move(deps));
  }
  static RunnerPlaces places_of(const std::filesystem::path& executable,
                                const std::filesystem::path& home) {
    RunnerPlaces places;
    places.app = AppBundle::of_executable(executable);
    places.home = home;
    // No system folders, so a client installed on the machine that runs the test is not picked up
    // from there.
    places.system_dirs = {};
    return places;
  }

  /// Outlives everything that runs on it.
  struct OwnedContext {
    GMainContext* context = g_main_context_new();
    ~OwnedContext() { g_main_context_unref(context); }
  } owned;
  GLibLoop loop;
  ProcessRunner runner;
  std::shared_ptr<MirrorEvents> events = std::make_shared<MirrorEvents>();
  std::shared_ptr<AppModel> model;
};

TEST(AppModelTest, StewardshipRunsTheCoordinatorProgramFromHelpers) {
  namespace fs = std::filesystem;
  merovane::testing::TempDir dir;
  // The agent sits four levels down in the host bundle, and the coordinator is in the host's
  // Helpers folder, not the agent's. The runner has to find the way out to the host to run it.
  fs::path host = dir / "Merovane.app";
  fs::path agent = host / "Contents/Library/LoginItems/MerovaneAgent.app";
  fs::create_directories(agent / "Contents/MacOS");
  merovane::testing::write_script(agent / "Contents/MacOS/MerovaneAgent", "exit 0\n");
  merovane::testing::write_text(agent / "Contents/Info.json",
                                R"({"CFBundleIdentifier": "com.tarmund.merovane.menu.agent",
                                    "CFBundleShortVersionString": "0.3.10"})");
  merovane::testing::StandIn coordinator(host / "Contents/Helpers", "merovane-coordinator");
  // The script fails on each run, the install at the start included. That first failure must not
  // keep the replacement from being tried.
  coordinator.answer("echo 'install: lock busy' >&2; exit 1\n");
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");

  {
    RealRunnerRig rig(agent / "Contents/MacOS/MerovaneAgent", dir / "home");
    GMainContext* context = rig.owned.context;
    const auto& model = rig.model;
    const auto& events = rig.events;
    EXPECT_TRUE(model->can_steward_mirror());
    // The first install has to be on record before the picture is published, so that the second
    // call can be put down to the replacement.
    EXPECT_TRUE(iterate_until(context, [&] { return coordinator.calls().size() == 1; }, 20s));
    EXPECT_EQ(coordinator.argv(), std::vector<std::string>{"install"});

    events->publish(MirrorEvent::picture(picture("on", "0.3.9+old")));
    // Waits for the log line and not for the call, because the script's error text is known only
    // after it has ended.
    auto logged = [&] {
      for (const auto& line : capture.lines()) {
        if (line.find("mirror could not be replaced (ran 0.3.9+old): install: lock busy") !=
            std::string::npos) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(iterate_until(context, logged, 20s));
    EXPECT_EQ(coordinator.calls().size(), 2u);
  }
}

TEST(AppModelTest, AFailedInstallAtStartIsLoggedAndShownInTheHeader) {
  // An installed app, as the package lays it out: the coordinator program is its sibling, and
  // it fails the way an install does when the service manager will not start the unit.
  namespace fs = std::filesystem;
  merovane::testing::TempDir dir;
  const fs::path bin = dir / "usr/bin";
  fs::create_directories(bin);
  // Stands in for the app's program in the installed layout. Only its path matters here, since the
  // test builds the model itself.
  merovane::testing::write_script(bin / "MerovaneAgent", "exit 0\n");
  merovane::testing::StandIn coordinator(bin, "merovane-coordinator");
  const std::string said =
      "merovane-coordinator install: systemctl start failed (see /h/.config/systemd/user/"
      "com.tarmund.merovane.coordinator.service)";
  coordinator.answer("echo '" + said + "' >&2; exit 70\n");
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");

  {
    RealRunnerRig rig(bin / "MerovaneAgent", dir / "home");
    ASSERT_TRUE(rig.model->can_steward_mirror());
    std::vector<Field> changes;
    // Attached right after creation. The install's result needs a turn of the main context, which
    // has not run yet, so the notice cannot be missed.
    rig.model->on_change([&](Field f) { changes.push_back(f); });

    auto failed = [&] { return rig.model->mirror_install_failure().has_value(); };
    ASSERT_TRUE(iterate_until(rig.owned.context, failed, 20s));
    EXPECT_EQ(coordinator.calls(), std::vector<std::string>{"install"});
    EXPECT_EQ(rig.model->mirror_install_failure(), said);
    // One failure gives one notice and, further down, one log line.
    EXPECT_EQ(std::count(changes.begin(), changes.end(), Field::mirror_install_failure), 1);
    std::size_t logged = 0;
    for (const auto& line : capture.lines()) {
      if (line.find("mirror could not be installed: " + said) == std::string::npos) continue;
      ++logged;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
    }
    EXPECT_EQ(logged, 1u);

    // The header's detail says why; its status line is the switch's, unknown without a picture
    // or a client.
    const auto entries = tray_entries(TrayState::of(*rig.model, nullptr, false));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entry_text(entries.front()), "header [grey] Merovane | mirror not installed: " + said);

    // A coordinator that serves puts the failure in the past.
    rig.events->publish(MirrorEvent::picture(picture("on", "0.3.10+f5b4d1b58")));
    EXPECT_TRUE(iterate_until(rig.owned.context, [&] { return !failed(); }, 20s));
    EXPECT_EQ(entry_text(tray_entries(TrayState::of(*rig.model, nullptr, false)).front()),
              "header [green] Merovane is running");
  }
}

// Where no service manager runs, the user runs the coordinator by hand and the app's install
// fails: once that coordinator serves, the header does not say "mirror not installed … run the
// mirror by hand" beside the rows it fills, whichever comes first, the picture or the failure.
TEST(AppModelTest, AFailedInstallBesideACoordinatorThatServesIsNotShown) {
  namespace fs = std::filesystem;
  merovane::testing::TempDir dir;
  const fs::path bin = dir / "usr/bin";
  fs::create_directories(bin);
  merovane::testing::write_script(bin / "MerovaneAgent", "exit 0\n");
  merovane::testing::StandIn coordinator(bin, "merovane-coordinator");
  // The install fails only when the test lets it: after the coordinator's first picture.
  const fs::path go = dir / "go";
  // Opening a named pipe for reading blocks until somebody opens it for writing, which keeps the
  // install script waiting for as long as the test needs.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  coordinator.answer("read -r _ < '" + go.string() +
                     "'\necho 'merovane-coordinator install: no user service manager answers' "
                     ">&2; exit 70\n");
  core::telemetry::ScopedCapture capture("merovane_menubar=trace");
  {
    RealRunnerRig rig(bin / "MerovaneAgent", dir / "home");
    ASSERT_TRUE(iterate_until(rig.owned.context, [&] { return coordinator.calls().size() == 1; },
                              20s));
    // The picture arrives while the install is still held, the order in which a late failure could
    // wrongly overrule a serving coordinator.
    rig.events->publish(MirrorEvent::picture(picture("on", "0.3.10+f5b4d1b58")));
    ASSERT_TRUE(iterate_until(rig.owned.context, [&] { return rig.model->snapshot() != nullptr; },
                              20s));
    {
      // Opening for writing waits in turn for the script's read, so the two meet whichever gets
      // there first. Closing the stream at the end of the block lets the script run on to its
      // failure.
      std::ofstream release(go);
      release << "go\n";
    }
    auto logged = [&] {
      for (const auto& line : capture.lines()) {
        if (line.find("mirror could not be installed: ") != std::string::npos) return true;
      }
      return false;
    };
    // The failure is still logged, and waiting for that line proves that it was handled before the
    // model is checked for not keeping it.
    ASSERT_TRUE(iterate_until(rig.owned.context, logged, 20s));
    EXPECT_FALSE(rig.model->mirror_install_failure());
    EXPECT_EQ(entry_text(tray_entries(TrayState::of(*rig.model, nullptr, false)).front()),
              "header [green] Merovane is running");
  }
}

TEST(AppModelTest, TheProgramLogsWhyItsInstallOfTheCoordinatorFailed) {
  // The real program, headless, in a bundle of its own whose Helpers hold a coordinator that
  // fails its install.
  namespace fs = std::filesystem;
  merovane::testing::TempDir dir;
  const fs::path app = dir / "a/MerovaneAgent.app";
  fs::create_directories(app / "Contents/MacOS");
  // A copy inside its own bundle, so that the program looks for its coordinator in this bundle's
  // Helpers folder and not beside the built file.
  fs::copy_file(MEROVANE_AGENT_PATH, app / "Contents/MacOS/MerovaneAgent");
  dir.write("a/MerovaneAgent.app/Contents/Info.json",
            R"({"CFBundleIdentifier":"org.example.install.agent",)"
            R"("CFBundleShortVersionString":"0.3.10"})");
  merovane::testing::StandIn coordinator(app / "Contents/Helpers", "merovane-coordinator");
  coordinator.answer("echo 'merovane-coordinator install: systemctl start failed' >&2; exit 70\n");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  merovane::testing::StartOptions opts;
  // Home, settings, runtime folder and socket are all the test's own, and the socket does not
  // exist, so no coordinator answers. With both display variables removed the program runs
  // headless.
  opts.env = merovane::testing::make_env({
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_RUNTIME_DIR", (dir / "run").string()},
      {"MEROVANE_SETTINGS_SUITE", "S"},
      {"MEROVANE_COORD_SOCKET", (dir / "none.sock").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"PATH", "/usr/bin:/bin"},
  });
  opts.stdout_path = dir / "app.log";
  merovane::testing::OwnedChild agent(
      merovane::testing::start_process({(app / "Contents/MacOS/MerovaneAgent").string()}, opts));
  ASSERT_TRUE(agent);
  const std::string want =
      "mirror could not be installed: merovane-coordinator install: systemctl start failed";
  // Reads the file afresh at each call, since the program goes on writing to it while the test
  // waits.
  auto log = [&] { return merovane::testing::slurp(dir / "app.log"); };
  EXPECT_TRUE(merovane::testing::eventually([&] { return log().find(want) != std::string::npos; }))
      << log();
  EXPECT_EQ(coordinator.calls(), std::vector<std::string>{"install"});
  // Being ended by the test must count as a normal end, even after the failed install.
  EXPECT_EQ(agent.stop(), 0) << log();
}

TEST(AppModelTest, InstallFailureTexts) {
  struct Case {
    const char* name;
    std::optional<CommandResult> result;
    std::string want;
  };
  // Far over the limit of 512, so the clipping has to take effect.
  const std::string long_text(2000, 'x');
  // The text comes from the error output alone: "mirror installed" on the standard output is
  // ignored, and blank error output falls back to the exit status. Runs of spaces, tabs and line
  // ends become one space, because the text has to fit on one line of the tray. Control characters
  // are spelled out so that they cannot act on a terminal that shows the log.
  const Case cases[] = {
      {"nothing ran", std::nullopt, "no output"},
      {"silent failure", CommandResult{70, "mirror installed", " \n"}, "exit status 70"},
      {"lines become one", CommandResult{70, "", "  first line\r\n\tsecond  line\n"},
       "first line second line"},
      {"control characters written out", CommandResult{1, "", "bad\x1b[2Jpath"},
       "bad\\u{1b}[2Jpath"},
      {"long text clipped", CommandResult{1, "", long_text},
       core::text::clip_text(long_text, 512)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mirror_install_failure_text(c.result), c.want) << c.name;
  }
  // The limit holds for the finished text in bytes, with whatever the clipping adds.
  EXPECT_LE(mirror_install_failure_text(CommandResult{1, "", long_text}).size(), 512u);

  // The fake runner answers at once: a start whose install succeeds shows nothing.
  ModelRig ok;
  EXPECT_FALSE(ok.model->mirror_install_failure());
  EXPECT_EQ(ok.runner.coordinator_runs.size(), 1u);
}

}  // namespace
}  // namespace merovane::menubar
