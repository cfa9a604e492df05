#include "menubar/command_runner.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/build.h"
#include "menubar/settings_store.h"
#include "tests/support/process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/stand_in_client.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::StandIn;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

/// A private main context with a loop and runner over places below a temp folder: the app is
/// a login item of "Host.app", the user's home is "home", the system folders "sys1" and "sys2".
struct RunnerRig {
  RunnerRig(RunnerLimits limits = {}) : context(g_main_context_new()), loop(context) {
    host = dir / "Host.app";
    fs::path agent = host / "Contents/Library/LoginItems/MerovaneAgent.app";
    fs::create_directories(agent / "Contents/MacOS");
    merovane::testing::write_script(agent / "Contents/MacOS/MerovaneAgent", "exit 0\n");
    places.app = AppBundle::of_executable(agent / "Contents/MacOS/MerovaneAgent");
    places.home = dir / "home";
    places.system_dirs = {dir / "sys1", dir / "sys2"};
    runner.emplace(loop, places, limits);
  }
  ~RunnerRig() {
    runner.reset();
    g_main_context_unref(context);
  }

  /// Runs the client and waits for the result on the context.
  std::optional<std::optional<CommandResult>> run(std::vector<std::string> args,
                                                  std::optional<std::string> input = {}) {
    std::optional<std::optional<CommandResult>> got;
    runner->run(std::move(args), std::move(input), [&](std::optional<CommandResult> r) { got = r; });
    iterate_until(context, [&] { return got.has_value(); }, 20s);
    return got;
  }

  TempDir dir;
  GMainContext* context;
  GLibLoop loop;
  fs::path host;
  RunnerPlaces places;
  std::optional<ProcessRunner> runner;
};

TEST(CommandRunnerTest, AllowedVerbsOnlyWithViaAppFirst) {
  RunnerRig rig;
  StandIn cli(rig.dir / "sys1", "merovane");
  ::setenv("MEROVANE_RUNNER_MARK", "inherited", 1);
  auto r = rig.run({"status", "--porcelain"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->status, 0);
  EXPECT_EQ(cli.argv(), (std::vector<std::string>{"--via", "app", "status", "--porcelain"}));
  EXPECT_EQ(cli.stdin_text(), "");  // the null device
  EXPECT_NE(cli.env().find("MEROVANE_RUNNER_MARK=inherited"), std::string::npos);
  EXPECT_EQ((*r)->out, "mode=on\nreason=-\nbuild=0.3.10\nair_id=air-1\n");

  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"install"},
                    std::vector<std::string>{"--now"}}) {
    auto none = rig.run(args);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(cli.calls().size(), 1u);

  std::optional<std::optional<CommandResult>> coord;
  rig.runner->run_coordinator({"status"}, [&](std::optional<CommandResult> c) { coord = c; });
  iterate_until(rig.context, [&] { return coord.has_value(); }, 20s);
  ASSERT_TRUE(coord);
  EXPECT_FALSE(*coord);
}

TEST(CommandRunnerTest, SearchOrder) {
  RunnerRig rig;
  fs::path helper = rig.host / "Contents/Helpers/merovane";
  const std::vector<fs::path> fallback = {helper, rig.dir / "home/.local/bin/merovane",
                                          rig.dir / "sys1/merovane", rig.dir / "sys2/merovane"};
  EXPECT_EQ(candidates(rig.places, "merovane"), fallback);
  EXPECT_FALSE(rig.runner->client_installed());

  StandIn in_sys2(rig.dir / "sys2", "merovane");
  EXPECT_EQ(first_tool(rig.places, candidates(rig.places, "merovane")), in_sys2.path());
  StandIn in_home(rig.dir / "home/.local/bin", "merovane");
  EXPECT_EQ(first_tool(rig.places, candidates(rig.places, "merovane")), in_home.path());

  // An executable copy in the host's Helpers is the only candidate.
  StandIn in_helpers(rig.host / "Contents/Helpers", "merovane");
  EXPECT_EQ(candidates(rig.places, "merovane"), std::vector<fs::path>{helper});

  // A host that is not an app bundle has no Helpers candidate.
  fs::path odd = rig.dir / "Host.dir/Contents/Library/LoginItems/MerovaneAgent.app";
  fs::create_directories(odd / "Contents/MacOS");
  RunnerPlaces places = rig.places;
  places.app = AppBundle::of_executable(odd / "Contents/MacOS/MerovaneAgent");
  EXPECT_EQ(candidates(places, "merovane"),
            (std::vector<fs::path>{rig.dir / "home/.local/bin/merovane", rig.dir / "sys1/merovane",
                                   rig.dir / "sys2/merovane"}));
  // A run from outside any bin/ or bundle has no bundle at all.
  places.app = AppBundle::of_executable(rig.dir / "build/MerovaneAgent");
  EXPECT_FALSE(places.app.bundle);
  EXPECT_EQ(candidates(places, "merovane").front(), rig.dir / "home/.local/bin/merovane");
}

TEST(CommandRunnerTest, AnInstalledAppFindsItsSiblingsAndCarriesItsBuildIdentity) {
  RunnerRig rig;
  RunnerPlaces places = rig.places;
  places.app = AppBundle::of_executable(rig.dir / "usr/bin/MerovaneAgent");
  EXPECT_EQ(places.app.bundle, rig.dir / "usr");
  EXPECT_TRUE(places.app.installed);
  EXPECT_EQ(places.app.identifier, std::string(kWindowAppIdentifier) + ".agent");
  EXPECT_EQ(places.app.version_text(), core::build::build_id().semver);
  EXPECT_FALSE(places.app.host());
  EXPECT_EQ(candidates(places, "merovane-coordinator"),
            (std::vector<fs::path>{rig.dir / "usr/bin/merovane-coordinator",
                                   rig.dir / "home/.local/bin/merovane-coordinator",
                                   rig.dir / "sys1/merovane-coordinator",
                                   rig.dir / "sys2/merovane-coordinator"}));
  ProcessRunner runner(rig.loop, places);
  EXPECT_FALSE(runner.coordinator_in_helpers());
  StandIn sibling(rig.dir / "usr/bin", "merovane-coordinator");
  EXPECT_TRUE(runner.coordinator_in_helpers());
  EXPECT_EQ(first_tool(places, candidates(places, "merovane-coordinator")), sibling.path());
  // A prefix has no Info.json to read: another file there changes nothing.
  rig.dir.write("usr/Contents/Info.json", R"({"CFBundleIdentifier":"org.other"})");
  EXPECT_EQ(AppBundle::of_executable(rig.dir / "usr/bin/MerovaneAgent").identifier,
            std::string(kInstalledAgentIdentifier));
}

TEST(CommandRunnerTest, HardLinkToSelfIsSkipped) {
  RunnerRig rig;
  fs::create_directories(rig.dir / "home/.local/bin");
  fs::create_hard_link(rig.places.app.executable, rig.dir / "home/.local/bin/merovane");
  EXPECT_TRUE(is_self(rig.places, rig.dir / "home/.local/bin/merovane"));
  EXPECT_FALSE(rig.runner->client_installed());
  StandIn real(rig.dir / "sys1", "merovane");
  EXPECT_FALSE(is_self(rig.places, real.path()));
  EXPECT_EQ(first_tool(rig.places, candidates(rig.places, "merovane")), real.path());
}

TEST(CommandRunnerTest, StartFailureIs127) {
  RunnerRig rig;
  merovane::testing::write_text(rig.dir / "noexec", "#!/bin/sh\nexit 0\n");
  ::chmod((rig.dir / "noexec").c_str(), 0644);
  std::optional<std::optional<CommandResult>> got;
  rig.runner->invoke(rig.dir / "noexec", {}, std::nullopt, 5s,
                     [&](std::optional<CommandResult> r) { got = r; });
  iterate_until(rig.context, [&] { return got.has_value(); }, 20s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->status, 127);
  EXPECT_EQ((*got)->out, "");
  EXPECT_FALSE((*got)->err.empty());
}

TEST(CommandRunnerTest, StandardInputAndLargeOutputInOrder) {
  RunnerRig rig;
  StandIn cli(rig.dir / "sys1", "merovane");
  cli.answer("seq 1 100000; echo done >&2; exit 3\n");
  auto r = rig.run({"key", "add"}, std::string("x"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(cli.stdin_text(), "x\n");
  EXPECT_EQ((*r)->status, 3);
  std::string want;
  for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ((*r)->out, want);  // far past a pipe buffer, whole and in order
  EXPECT_EQ((*r)->err, "done\n");
}

TEST(CommandRunnerTest, MendedLimits) {
  merovane::testing::Subreaper reaper;
  RunnerLimits limits;
  limits.status = 300ms;
  limits.other = 60s;
  RunnerRig rig(limits);
  StandIn cli(rig.dir / "sys1", "merovane");

  // A hung status is ended with its whole group.
  cli.answer(StandIn::kHang);
  auto hung = rig.run({"status", "--porcelain"});
  ASSERT_TRUE(hung && *hung);
  EXPECT_EQ(**hung, (CommandResult{124, "", "timed out"}));

  // 10 MiB: the first MiB kept, the rest drained, the child not blocked on a full pipe.
  // (Other verbs have the long limit: the copying must not race the short one.)
  cli.answer(StandIn::kTenMiB);
  auto big = rig.run({"key", "list"});
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->status, 0);
  EXPECT_TRUE(merovane::testing::same_bytes((*big)->out, std::string(1 << 20, 'a')));

  // One invalid byte costs one replacement character, not the stream.
  cli.answer(StandIn::kInvalidBytes);
  auto invalid = rig.run({"key", "list"});
  ASSERT_TRUE(invalid && *invalid);
  EXPECT_EQ((*invalid)->out, "mode=o\xEF\xBF\xBDn\nbuild=1.0\n");

  // A grandchild holding standard output does not stall the call past the child's end.
  cli.answer(StandIn::kGrandchildHoldsStdout);
  auto held = rig.run({"on"});
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->status, 0);
  EXPECT_EQ((*held)->out, "mode=on\n");
  pid_t grandchild = std::atoi(merovane::testing::slurp(cli.log_dir() / "grandchild").c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(merovane::testing::wait_gone(grandchild, 10s));
}

}  // namespace
}  // namespace merovane::menubar
