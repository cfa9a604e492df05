// Whether a daemon runs is its home's lock's to say, whatever became of the home, its state
// folder or its socket; whether a verb reached it is the connection's. A daemon that runs and was
// not reached is told so by every verb, which then ends 70; a second daemon never serves a home
// beside the first.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/login_shell.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "tests/support/unix_socket.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The daemon does not mend its run folder while the verbs look: what they meet is the cut.
EnvOverrides slow_run_checks() { return {{"MEROVANE_RUN_CHECK_MS", "600000"}}; }


/// Waits until the daemon of `home` says it serves: one still starting is told as such.
bool reach_serving(const fs::path& home) {
  return eventually([&] {
    return slurp(home / "worker_runtime.json").find("\"daemon\":\"serving\"") !=
           std::string::npos;
  }, 30s);
}

RunResult reach_verb(const fs::path& home, std::vector<std::string> args,
                     const std::vector<std::string>& launcher = {}) {
  args.insert(args.begin(), MEROVANED_PATH);
  args.insert(args.begin(), launcher.begin(), launcher.end());
  // A wait for a daemon that cannot answer would outlast run()'s own limit: no verb may wait one.
  return run(args, {{"MEROVANE_HOME", home.string()},
                    {"HOME", home.string()},
                    {"MEROVANE_STOP_ALL_HANDSHAKE_MS", "600000"}});
}

/// Runs status, pause --now and resume against a daemon that runs and cannot be reached: each
/// says so with `why`, ends 70, and none tells it as absent, as reached or as one to start.
void expect_told_unreached(const fs::path& home, const std::string& why,
                           const std::vector<std::string>& launcher = {},
                           std::vector<std::vector<std::string>> verbs = {
                               {"status"}, {"status", "--porcelain"}, {"pause", "--now"},
                               {"resume"}}) {
  for (const auto& args : verbs) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    const RunResult r = reach_verb(home, args, launcher);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 70) << said;
    if (args.size() == 2 && args[1] == "--porcelain") {
      EXPECT_NE(said.find(" daemon=unreachable "), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find("running, but cannot be reached - "), std::string::npos) << said;
      EXPECT_NE(said.find(why), std::string::npos) << said;
    }
    for (const char* untrue : {"nothing was running", "accepting work again", "start it again",
                               "daemon: serving", "told to stop (", "NOT serving"}) {
      EXPECT_EQ(said.find(untrue), std::string::npos) << untrue << "\n" << said;
    }
  }
}

TEST(ServeReach, ADaemonThatRunsButIsNotReachedIsToldSoByEveryVerbAndItsJobRunsOn) {
  struct Cut {
    const char* name;
    std::string why;  ///< what the verbs say of it
    std::function<void(Daemon&, std::optional<int>& squatter)> cut;
    std::function<void(Daemon&, std::optional<int>& squatter)> mend;
  };
  const auto aside = [](Daemon& d) { return d.socket().parent_path() / "aside.sock"; };
  const Cut cuts[] = {
      {"the socket moved aside", "(moved or removed)",
       [&](Daemon& d, std::optional<int>&) { fs::rename(d.socket(), aside(d)); },
       [&](Daemon& d, std::optional<int>&) { fs::rename(aside(d), d.socket()); }},
      {"another program listening under its name", "another program (pid " +
                                                       std::to_string(::getpid()),
       [&](Daemon& d, std::optional<int>& squatter) {
         fs::rename(d.socket(), aside(d));
         squatter = listen_unix(d.socket());
       },
       [&](Daemon& d, std::optional<int>& squatter) {
         ::close(*squatter);
         fs::remove(d.socket());
         fs::rename(aside(d), d.socket());
       }},
      {"the daemon stopped", "is stopped (SIGSTOP or Ctrl-Z)",
       [](Daemon& d, std::optional<int>&) { ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0); },
       [](Daemon& d, std::optional<int>&) { ASSERT_EQ(::kill(d.pid(), SIGCONT), 0); }},
  };
  Subreaper subreaper;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir outside;
    Daemon d(home.path(), slow_run_checks());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    ASSERT_TRUE(reach_serving(home.path())) << d.log();
    WireClient client = connect_ready(d);
    const fs::path go = outside.path() / "go";
    ASSERT_TRUE(client.send(held_until("held", go, 7)));
    ASSERT_TRUE(client.find<ctl::JobAccepted>()) << d.log();

    std::optional<int> squatter;
    c.cut(d, squatter);
    if (squatter) {
      ASSERT_GE(*squatter, 0);
    }
    expect_told_unreached(home.path(), c.why);
    c.mend(d, squatter);

    // The stop was never delivered: the job ends with its own code, told to its own client.
    write_text(go, "");
    auto ended = client.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ended) << d.log();
    EXPECT_EQ(ended->status.code, 7) << d.log();
    EXPECT_EQ(d.stop(), 0) << d.log();
  }
}

// A run folder its own user can no longer enter: only an ordinary user is barred by a mode.
TEST(ServeReach, ARunFolderBarredToTheDaemonsUserIsToldAsADaemonNotReached) {
  TestUser user;
  ASSERT_TRUE(user.ok()) << user.error();
  TempDir base;
  const fs::path home = base.path() / "h";
  fs::create_directories(home);
  user.chown_tree(base.path());
  std::vector<std::string> launcher = user.as_user({});
  Daemon d(home, slow_run_checks(), launcher);
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(reach_serving(home)) << d.log();
  fs::permissions(home / "run", fs::perms::none);
  expect_told_unreached(home, "permission denied", launcher,
                        {{"status"}, {"status", "--porcelain"}, {"pause", "--now"}});
  // The switch's own lock lies in the run folder: resume says it cannot write the switch, and
  // asks nothing of the daemon.
  const RunResult resume = reach_verb(home, {"resume"}, launcher);
  EXPECT_EQ(resume.status, 70) << resume.out << resume.err;
  EXPECT_NE(resume.err.find("Permission denied"), std::string::npos) << resume.err;
  EXPECT_EQ(resume.out.find("accepting work again"), std::string::npos) << resume.out;
  fs::permissions(home / "run", fs::perms::owner_all);
  EXPECT_EQ(d.stop(), 0) << d.log();
}


/// Removes `dir` as `rm -rf` does while the daemon still writes in it: a file the daemon renames
/// away between the listing and the removal is tried again, not taken for a failure.
void remove_while_written(const fs::path& dir) {
  std::error_code ec;
  for (int round = 0; round < 100; ++round) {
    fs::remove_all(dir, ec);
    if (!ec || !fs::exists(fs::symlink_status(dir))) return;
  }
  FAIL() << "could not remove " << dir << ": " << ec.message();
}

TEST(ServeReach, AHomeOrStateFolderGoneUnderAServingDaemonLetsNoSecondOneServeAndIsToldAsItIs) {
  struct Loss {
    const char* name;
    std::function<void(const fs::path& home)> lose;
    std::string log_line;  ///< what the first daemon says of it
    std::string status;    ///< what status says of the daemon
    int resume_status;
    std::string resume_words;
  };
  const std::string removed = "takes no new job v";
  const Loss losses[] = {
      {"the home removed", [](const fs::path& h) { remove_while_written(h); },
       "the home went from under this daemon (removed), its state folder with it", removed, 70,
       "the daemon still refuses work: the state folder "},
      {"the home moved", [](const fs::path& h) { fs::rename(h, h.string() + ".moved"); },
       "the home went from under this daemon (moved or removed) - it serves on", "daemon: serving v",
       0, "accepting work again"},
      {"the state folder removed", [](const fs::path& h) { remove_while_written(h / "state"); },
       "the state folder went from under this daemon (removed)", removed, 70,
       "the daemon still refuses work: the state folder "},
  };
  Subreaper subreaper;
  for (const Loss& l : losses) {
    SCOPED_TRACE(l.name);
    TempDir base;
    TempDir logs;
    const fs::path home = base.path() / "h";
    Daemon d(home, {{"MEROVANE_RUN_CHECK_MS", "100"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    ASSERT_TRUE(reach_serving(home)) << d.log();
    WireClient client = connect_ready(d);
    const fs::path go = logs.path() / "go";
    ASSERT_TRUE(client.send(held_until("held", go, 7)));
    ASSERT_TRUE(client.find<ctl::JobAccepted>()) << d.log();

    l.lose(home);
    // At once, before the first daemon has looked: refused all the same.
    EXPECT_EQ(second_serve_refusal(home, logs.path()), "");

    EXPECT_TRUE(eventually([&] { return d.log().find(l.log_line) != std::string::npos; }, 20s))
        << d.log();
    // Once its socket is back, the verbs tell what the daemon says.
    ASSERT_TRUE(socket_answers_within(d, 20s)) << d.log();
    const RunResult status = reach_verb(home, {"status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(status.out.find(l.status), std::string::npos) << status.out;
    if (l.status == removed) {
      EXPECT_NE(reach_verb(home, {"status", "--porcelain"}).out.find(" daemon=state-gone "),
                std::string::npos);
    }
    const RunResult resume = reach_verb(home, {"resume"});
    EXPECT_EQ(resume.status, l.resume_status) << resume.out << resume.err;
    EXPECT_NE((resume.out + resume.err).find(l.resume_words), std::string::npos)
        << resume.out << resume.err;

    // The job that ran throughout ends with its own code, told to its own client.
    write_text(go, "");
    auto ended = client.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ended) << d.log();
    EXPECT_EQ(ended->status.code, 7) << d.log();
    EXPECT_EQ(d.stop(), 0) << d.log();
  }
}

}  // namespace
}  // namespace merovane::testing
