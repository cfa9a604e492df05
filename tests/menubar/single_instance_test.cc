/*
 * Checks how a copy of the agent gives way to an earlier one, and how running copies of the window
 * app are made to quit. Some tests feed the deciding and naming functions with fixed values; the
 * others copy real executables into temporary bundles and run them as child processes. A child's
 * log tells when it is far enough along for the next step, and its exit status tells how it ended.
 * The test is the parent of these processes, so it must also reap them, and a pid must not be
 * signalled once that is done.
 */
#include "menubar/single_instance.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "menubar/app_quit.h"
#include "menubar/app_signals.h"
#include "menubar/bundle.h"
#include "menubar/main_loop.h"
#include <glib.h>

#include "core/fs/atomic_file.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using merovane::testing::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

TEST(SingleInstanceTest, RuleTable) {
  struct Case {
    const char* what;
    AgentInstance own;
    std::vector<AgentInstance> others;
    bool yields;
  };
  // Each instance is pid, start time and identifier. Entries with another identifier or the own
  // pid are skipped; for the rest the earlier start stays, and the lower pid decides when the
  // times are equal or one is missing. In the last case pid 100 started 1 s after the own copy and
  // does not settle the matter, so the scan goes on to pid 300, which started 1 s before it, and
  // the copy yields.
  std::vector<Case> cases = {
      {"earlier start stays", {200, kT0 + 5s, "id"}, {{300, kT0, "id"}}, true},
      {"later start quits nobody", {200, kT0, "id"}, {{100, kT0 + 5s, "id"}}, false},
      {"equal times, lower pid stays", {200, kT0, "id"}, {{100, kT0, "id"}}, true},
      {"equal times, own pid lower", {100, kT0, "id"}, {{200, kT0, "id"}}, false},
      {"own time missing, lower pid", {200, std::nullopt, "id"}, {{100, kT0 + 9s, "id"}}, true},
      {"other time missing, higher pid", {100, kT0 + 9s, "id"}, {{200, std::nullopt, "id"}},
       false},
      {"another identifier, both stay", {200, kT0 + 5s, "id"}, {{100, kT0, "other"}}, false},
      {"two empty identifiers are equal", {200, kT0 + 5s, ""}, {{300, kT0, ""}}, true},
      {"empty against a named one", {200, kT0 + 5s, ""}, {{300, kT0, "id"}}, false},
      {"own pid in the list is skipped", {200, kT0 + 5s, "id"}, {{200, kT0, "id"}}, false},
      {"first deciding entry wins", {200, kT0, "id"},
       {{100, kT0 + 1s, "id"}, {300, kT0 - 1s, "id"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(yields_to(c.own, c.others), c.yields) << c.what;
}

TEST(SingleInstanceTest, ProcessListAndIdentifiers) {
  // Replaces the lookup of a bundle's identifier: a path through "/b/" belongs to another app, so
  // pid 20 below never counts as a copy of "id".
  auto id_of = [](std::string_view path) {
    return path.find("/b/") != std::string_view::npos ? std::string("other") : std::string("id");
  };
  std::vector<ProcessEntry> list = {{10, kT0, "/a/x"}, {20, kT0 + 1s, "/b/x"}};
  // Not in the list, or an empty list: keep running.
  EXPECT_FALSE(should_yield_to_an_earlier_instance(30, "id", list, id_of));
  EXPECT_FALSE(should_yield_to_an_earlier_instance(30, "id", {}, id_of));
  // Pid 30 now starts 2 s after pid 10 under the same identifier, so it yields, while pid 10, the
  // earliest, does not.
  list.push_back({30, kT0 + 2s, "/a/y"});
  EXPECT_TRUE(should_yield_to_an_earlier_instance(30, "id", list, id_of));
  EXPECT_FALSE(should_yield_to_an_earlier_instance(10, "id", list, id_of));

  TempDir dir;
  // Only A gives an identifier. B's file does not parse, C's folder does not end in ".app" and Z
  // does not exist; each of these gives an empty string instead of an error.
  dir.write("A.app/Contents/Info.json", R"({"CFBundleIdentifier":"org.a"})");
  dir.write("B.app/Contents/Info.json", "not json");
  dir.write("C/Contents/Info.json", R"({"CFBundleIdentifier":"org.c"})");
  EXPECT_EQ(bundle_id_of_executable_path((dir / "A.app/Contents/MacOS/A").string()), "org.a");
  EXPECT_EQ(bundle_id_of_executable_path((dir / "B.app/Contents/MacOS/B").string()), "");
  EXPECT_EQ(bundle_id_of_executable_path((dir / "C/Contents/MacOS/C").string()), "");
  EXPECT_EQ(bundle_id_of_executable_path((dir / "Z.app/Contents/MacOS/Z").string()), "");
  EXPECT_EQ(bundle_id_of_executable_path("/usr/bin/true"), "");
  // Installed copies carry the compiled identity, wherever their prefix lies.
  EXPECT_EQ(bundle_id_of_executable_path("/usr/bin/MerovaneAgent"), kInstalledAgentIdentifier);
  EXPECT_EQ(bundle_id_of_executable_path((dir / "x/bin/MerovaneAgent").string()),
            kInstalledAgentIdentifier);
  // The program name alone is not enough: the same file name under lib/ instead of bin/ gets no
  // identifier.
  EXPECT_EQ(bundle_id_of_executable_path((dir / "x/lib/MerovaneAgent").string()), "");
}

/// A copy of the app in its own bundle with identifier `id`.
fs::path agent_bundle(const TempDir& dir, const std::string& name, const std::string& id) {
  // `name` keeps bundles with the same identifier apart. It can be used once per folder, since
  // `copy_file` throws when its target exists.
  fs::path app = dir / name / "MerovaneAgent.app";
  fs::create_directories(app / "Contents/MacOS");
  fs::copy_file(MEROVANE_AGENT_PATH, app / "Contents/MacOS/MerovaneAgent");
  // `id` goes into the JSON unescaped, so it must hold no quote or backslash.
  dir.write(name + "/MerovaneAgent.app/Contents/Info.json",
            R"({"CFBundleIdentifier":")" + id + R"(","CFBundleShortVersionString":"0.0.1"})");
  return app / "Contents/MacOS/MerovaneAgent";
}

// True while the child `pid` has not ended. If it has ended, this call reaps it and its exit
// status is lost, so a test that needs the status must call `wait_exit` instead. A pid already
// reaped also gives false.
bool running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

/// The environment of a copy of the app whose login has the runtime folder `dir`/`run`.
std::vector<std::string> agent_env(const TempDir& dir, const std::string& run) {
  // Each `run` is a login of its own, closed to other users as a runtime folder has to be, while
  // home and settings folders are shared by all copies in `dir`. The suite is fixed to "S", the
  // name the tests later post signals to. Nothing is created at the socket path, and PATH leads to
  // no commands.
  fs::create_directories(dir / run);
  fs::permissions(dir / run, fs::perms::owner_all);
  return merovane::testing::make_env({
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_RUNTIME_DIR", (dir / run).string()},
      {"MEROVANE_SETTINGS_SUITE", "S"},
      {"MEROVANE_COORD_SOCKET", (dir / "none.sock").string()},
      {"PATH", "/nonexistent"},
  });
}

/// Whether the copy logging to `log` is past its start-up check: it logged its headline.
bool past_start_up(const fs::path& log) {
  // A log that is not there yet counts as "not yet" and is read again, so this may be called right
  // after the start.
  return merovane::testing::eventually([&] {
    auto text = core::fs::read_file(log);
    return text && text->find("Merovane") != std::string::npos;
  });
}

TEST(SingleInstanceTest, LockFileNames) {
  const fs::path run = "/run/user/1000";
  struct Case {
    std::string_view id;
    const char* name;
  };
  // In these names letters, ".", "-" and "_" stay, and other bytes become "%" with two hex digits:
  // "é" is the two bytes C3 A9, hence "%C3%A9". Coding the slash keeps "a/../b" a single file name
  // inside the folder, and coding "%" itself keeps two identifiers from sharing a name.
  const Case cases[] = {
      {"com.example.agent", "merovane-agent-com.example.agent.lock"},
      {"", "merovane-agent.lock"},
      {"a/../b", "merovane-agent-a%2F..%2Fb.lock"},
      {"x y%", "merovane-agent-x%20y%25.lock"},
      {"\xc3\xa9_-", "merovane-agent-%C3%A9_-.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_lock_path(run, c.id), run / c.name) << c.id;
}

TEST(SingleInstanceTest, CopiesOfTwoLoginsBothRun) {
  // The same bundle started by two logins (two runtime folders), as when a test starts the app
  // while the user's own copy runs: neither gives way.
  TempDir dir;
  // Both bundles carry the same identifier, so only the runtime folders, run1 and run2, can keep
  // the second copy from giving way.
  fs::path first = agent_bundle(dir, "a", "org.example.agent");
  fs::path second = agent_bundle(dir, "b", "org.example.agent");
  merovane::testing::StartOptions opts;
  opts.env = agent_env(dir, "run1");
  opts.stdout_path = dir / "first.err";
  pid_t p1 = merovane::testing::start_process({first.string()}, opts);
  ASSERT_GT(p1, 0);
  opts.env = agent_env(dir, "run2");
  opts.stdout_path = dir / "second.err";
  pid_t p2 = merovane::testing::start_process({second.string()}, opts);
  // Ends the copies when an assertion leaves the test early. After a normal end both pids are
  // already reaped, `running` is false for them, and no signal goes to a pid that may be in use
  // again.
  struct Reaper {
    pid_t pids[2];
    ~Reaper() {
      for (pid_t p : pids) {
        if (p > 0 && running(p)) {
          ::kill(p, SIGKILL);
          merovane::testing::wait_exit(p);
        }
      }
    }
  } reaper{{p1, p2}};
  // Checked only now, so that the first copy is cleaned up even when the second did not start.
  ASSERT_GT(p2, 0);
  ASSERT_TRUE(past_start_up(dir / "first.err"));
  ASSERT_TRUE(past_start_up(dir / "second.err"))
      << core::fs::read_file(dir / "second.err").value_or("");
  EXPECT_TRUE(running(p1));
  EXPECT_TRUE(running(p2));
  for (const char* run : {"run1", "run2"}) {
    // The signal folder lies inside the runtime folder, so each login needs its own post.
    ASSERT_FALSE(post_signal(dir / run / "merovane-signals", "S", Signal::quitAgent));
  }
  EXPECT_EQ(merovane::testing::wait_exit(p1), 0);
  EXPECT_EQ(merovane::testing::wait_exit(p2), 0);
}

TEST(SingleInstanceTest, TwoRealCopiesTheLaterQuitsAndQuitAgentEndsTheFirst) {
  TempDir dir;
  auto env = agent_env(dir, "run");
  fs::path first = agent_bundle(dir, "a", "org.example.agent");
  fs::path second = agent_bundle(dir, "b", "org.example.agent");
  fs::path stranger = agent_bundle(dir, "c", "org.example.other.agent");

  merovane::testing::StartOptions opts;
  opts.env = env;
  opts.stdout_path = dir / "first.err";
  pid_t p1 = merovane::testing::start_process({first.string()}, opts);
  ASSERT_GT(p1, 0);
  pid_t p3 = -1;
  // A failed assertion must not leave the copies running.
  struct Reaper {
    // Holds pointers because p3 gets its value only later; until then it is -1 and skipped. The
    // reaper must be declared after both variables, so that it is destroyed before them.
    std::vector<pid_t*> pids;
    ~Reaper() {
      for (pid_t* p : pids) {
        if (*p > 0 && running(*p)) {
          ::kill(*p, SIGKILL);
          merovane::testing::wait_exit(*p);
        }
      }
    }
  } reaper{{&p1, &p3}};
  // The second copy may start only once the first is past its own check; otherwise it would not be
  // certain which of them finds the other.
  ASSERT_TRUE(past_start_up(dir / "first.err"));

  opts.stdout_path = dir / "second.err";
  pid_t p2 = merovane::testing::start_process({second.string()}, opts);
  ASSERT_GT(p2, 0);
  // Giving way is a normal exit with status 0. Waiting for it also means the log is complete when
  // it is read.
  EXPECT_EQ(merovane::testing::wait_exit(p2), 0);
  auto said = core::fs::read_file(dir / "second.err");
  EXPECT_NE(said.value_or("").find("an earlier copy of this app is running: quitting"),
            std::string::npos)
      << said.value_or("");

  opts.stdout_path = dir / "stranger.err";
  p3 = merovane::testing::start_process({stranger.string()}, opts);
  ASSERT_GT(p3, 0);
  ASSERT_TRUE(past_start_up(dir / "stranger.err"));
  // The stranger shares the runtime folder and the suite but not the identifier, so neither it nor
  // the first copy gives way.
  EXPECT_TRUE(running(p1));
  EXPECT_TRUE(running(p3));

  // quitAgent of the first copy's suite ends it (both copies share suite "S" here, so the
  // stranger hears it too).
  ASSERT_FALSE(post_signal(dir / "run/merovane-signals", "S", Signal::quitAgent));
  EXPECT_EQ(merovane::testing::wait_exit(p1), 0);
  EXPECT_EQ(merovane::testing::wait_exit(p3), 0);
}

/// The stand-in window app copied to `exe`, in a bundle with identifier `id`.
void window_bundle(const TempDir& dir, const fs::path& exe, const std::string& id) {
  fs::create_directories(exe.parent_path());
  fs::copy_file(WINDOW_APP_STAND_IN_PATH, exe);
  // From Contents/MacOS/Merovane two steps up lead to Contents, where the bundle's Info.json
  // belongs.
  fs::path info = exe.parent_path().parent_path() / "Info.json";
  dir.write(fs::relative(info, dir.path()),
            R"({"CFBundleIdentifier":")" + id + R"(","CFBundleExecutable":"Merovane"})");
}

TEST(QuitCopiesTest, ListedCopiesQuitOrAreKilledOthersAreLeftAlone) {
  TempDir dir;
  const std::string id = "org.example.menu";
  fs::path host_exe = dir / "host/Merovane.app/Contents/MacOS/Merovane";
  fs::path other_exe = dir / "elsewhere/Merovane.app/Contents/MacOS/Merovane";
  window_bundle(dir, host_exe, id);
  window_bundle(dir, other_exe, id);
  fs::path log = dir / "window.log";

  auto start = [&](const fs::path& exe, const char* on_term) {
    merovane::testing::StartOptions opts;
    opts.env = merovane::testing::make_env(
        {{"STAND_IN_WINDOW_LOG", log.string()}, {"STAND_IN_WINDOW_ON_TERM", on_term}});
    return merovane::testing::start_process({exe.string()}, opts);
  };
  pid_t stubborn = start(host_exe, "ignore");
  pid_t slow = start(host_exe, "slow");
  pid_t elsewhere = start(other_exe, "");
  for (pid_t p : {stubborn, slow, elsewhere}) ASSERT_GT(p, 0);
  ASSERT_TRUE(merovane::testing::eventually([&] {
    auto text = core::fs::read_file(log).value_or("");
    for (pid_t p : {stubborn, slow, elsewhere}) {
      if (text.find("ready " + std::to_string(p)) == std::string::npos) return false;
    }
    return true;
  }));

  // The closing slash makes the prefix end at a whole folder name. The copy under elsewhere/ has
  // the same identifier, so the path alone keeps it off the list.
  std::string prefix = (dir / "host/Merovane.app/Contents/MacOS").string() + "/";
  auto copies = list_copies(id, prefix);
  std::vector<pid_t> listed;
  for (const auto& c : copies) listed.push_back(c.pid);
  // Pids need not follow the order of starting, so both lists are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  std::vector<pid_t> want = {stubborn, slow};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(list_copies("org.example.another", prefix).empty());

  // A context of its own is driven by hand here. The inner block destroys the loop before the
  // context is released.
  GMainContext* context = g_main_context_new();
  {
    GLibLoop loop(context);
    // Stays empty until the callback has run, which tells "not finished" from "finished, nobody
    // killed".
    std::optional<std::vector<pid_t>> killed;
    QuitTimings timings;  // the product's 4 s grace
    quit_copies(loop, std::move(copies), timings, [&](std::vector<pid_t> k) { killed = k; });
    ASSERT_TRUE(iterate_until(context, [&] { return killed.has_value(); }, 30s));
    // The slow copy ended within the grace time, so only the one that ignored the request had to
    // be killed.
    EXPECT_EQ(*killed, std::vector<pid_t>{stubborn});
  }
  g_main_context_unref(context);

  int status = 0;
  // The raw status is needed to tell a kill from an exit. Getting the pid back also shows that
  // `quit_copies` left the reaping to the parent.
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(::waitpid(slow, &status, 0), slow);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(running(elsewhere));
  // That the process still runs does not prove it was left alone, so the log is searched for a
  // signal as well.
  auto text = core::fs::read_file(log).value_or("");
  EXPECT_EQ(text.find("signal " + std::to_string(elsewhere)), std::string::npos);
  ::kill(elsewhere, SIGKILL);
  merovane::testing::wait_exit(elsewhere);
}

TEST(QuitCopiesTest, AnEndedCopyIsNeverSignalledAgain) {
  // The copy ends (and is reaped, freeing its pid) before the quit: its descriptor still names
  // the old process, so nothing is sent to whatever holds the pid now.
  TempDir dir;
  fs::path exe = dir / "h/Merovane.app/Contents/MacOS/Merovane";
  window_bundle(dir, exe, "org.example.menu");
  merovane::testing::StartOptions opts;
  opts.env = merovane::testing::make_env({{"STAND_IN_WINDOW_LOG", (dir / "log").string()}});
  pid_t p = merovane::testing::start_process({exe.string()}, opts);
  ASSERT_GT(p, 0);
  ASSERT_TRUE(merovane::testing::eventually(
      [&] { return core::fs::read_file(dir / "log").value_or("").find("ready") != std::string::npos; }));
  // The list has to be made while the process lives, since its descriptor must refer to this
  // process before the pid is freed.
  auto copies = list_copies("org.example.menu", (dir / "h/Merovane.app/Contents/MacOS/").string());
  ASSERT_EQ(copies.size(), 1u);
  ::kill(p, SIGKILL);
  merovane::testing::wait_exit(p);
  EXPECT_TRUE(has_ended(copies[0].pidfd.get()));

  GMainContext* context = g_main_context_new();
  {
    GLibLoop loop(context);
    std::optional<std::vector<pid_t>> killed;
    quit_copies(loop, std::move(copies), QuitTimings{},
                [&](std::vector<pid_t> k) { killed = k; });
    // The callback has run inside `quit_copies` itself, as the context was never iterated. The
    // list is empty because the kill above was the test's own.
    ASSERT_TRUE(killed.has_value());  // nothing to wait for
    EXPECT_TRUE(killed->empty());
  }
  g_main_context_unref(context);
}

}  // namespace
}  // namespace merovane::menubar
