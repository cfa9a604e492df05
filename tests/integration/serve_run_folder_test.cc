// The run folder under a serving daemon: removed, its socket removed, or replaced by a link. One
// daemon serves the home whatever is done to it, its jobs end with their own codes, it makes its
// socket again where it can and says where it cannot, and the verbs never follow a link there.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/login_shell.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The daemon looks at its run folder often, so that a test waits little for it.
EnvOverrides quick_run_checks() { return {{"MEROVANE_RUN_CHECK_MS", "100"}}; }



TEST(ServeRunFolder, WhateverIsRemovedOneDaemonServesAndItsJobEndsWithItsOwnCode) {
  struct Removal {
    const char* name;
    std::function<void(const fs::path& run)> remove;
  };
  const Removal removals[] = {
      {"the run folder", [](const fs::path& run) { fs::remove_all(run); }},
      {"the socket alone", [](const fs::path& run) { fs::remove(run / "merovaned.sock"); }},
  };
  Subreaper subreaper;
  for (const Removal& r : removals) {
    SCOPED_TRACE(r.name);
    TempDir home;
    TempDir logs;
    Daemon d(home.path(), quick_run_checks());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    const fs::path go = home.path() / "go";
    WireClient c = connect_ready(d);
    ASSERT_TRUE(c.send(held_until("held", go, 7)));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();

    r.remove(home.path() / "run");
    // Status tells a living daemon: serving once it has made its socket again, and until then
    // one that runs and is not reached, never one that is gone.
    const RunResult told =
        run({MEROVANED_PATH, "status"}, {{"MEROVANE_HOME", home.path().string()}});
    EXPECT_TRUE(told.out.find("daemon: serving v") != std::string::npos ||
                told.out.find("daemon: running, but cannot be reached - no socket at ") !=
                    std::string::npos)
        << told.out;
    // It refuses, whatever the run folder holds now.
    EXPECT_EQ(second_serve_refusal(home.path(), logs.path()), "");

    // The serving daemon made its socket again and takes connections on it.
    EXPECT_TRUE(socket_answers_within(d, 20s)) << d.log();
    WireClient late = connect_ready(d);
    ASSERT_TRUE(late.send(job("after", {"/bin/sh", "-c", "exit 3"})));
    auto late_exit = late.find<ctl::JobExit>();
    ASSERT_TRUE(late_exit) << d.log();
    EXPECT_EQ(late_exit->status.code, 3);
    EXPECT_NE(d.log().find("the socket had gone - made it again, listening"), std::string::npos)
        << d.log();

    // The job that ran throughout ends with its own code, told to its own client.
    write_text(go, "");
    auto ended = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ended) << d.log();
    EXPECT_EQ(ended->status.code, 7) << d.log();
    EXPECT_FALSE(ended->status.signal) << d.log();
    EXPECT_EQ(d.log().find("reaping verified leftover"), std::string::npos) << d.log();
    EXPECT_EQ(d.stop(), 0) << d.log();
  }
}

TEST(ServeRunFolder, StatusOfADaemonItCannotReachStillCountsTheJobsItRuns) {
  // A file or a link in the run folder's place: the daemon cannot be reached, and the jobs it
  // runs are counted from its snapshot, as status counts them when it is reached.
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& k : {Case{"a file", false}, Case{"a link", true}}) {
    SCOPED_TRACE(k.name);
    TempDir home;
    TempDir elsewhere;
    EnvOverrides env = quick_run_checks();
    env.emplace("MEROVANE_STATUS_PERIOD_MS", "600000");
    Daemon d(home.path(), env);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    const fs::path go = elsewhere.path() / "go";
    ASSERT_TRUE(c.send(held_until("runs", go, 0)));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
    const auto porcelain = [&] {
      return run({MEROVANED_PATH, "status", "--porcelain"},
                 {{"MEROVANE_HOME", home.path().string()}})
          .out;
    };
    ASSERT_TRUE(eventually([&] { return porcelain().find(" jobs=1 ") != std::string::npos; }, 20s));
    const fs::path run_dir = home.path() / "run";
    fs::rename(run_dir, home.path() / "run.moved");
    if (k.link) {
      fs::create_directory_symlink(elsewhere.path(), run_dir);
    } else {
      write_text(run_dir, "");
    }
    ASSERT_TRUE(eventually([&] {
      return d.log().find("this daemon cannot be reached") != std::string::npos;
    }, 20s)) << d.log();
    // The periodic pass never comes again here: only the job's start can have told the file.
    std::string line;
    EXPECT_TRUE(eventually([&] {
      line = porcelain();
      return line.find(" jobs=1 ") != std::string::npos;
    }, 20s)) << line;
    EXPECT_NE(line.find(" daemon=unreachable "), std::string::npos) << line;
    write_text(go, "");
  }
}

TEST(ServeRunFolder, ALinkInTheRunFoldersPlaceIsFollowedByNoVerbAndTheDaemonSaysItCannotBeReached) {
  TempDir home;
  TempDir elsewhere;
  Daemon d(home.path(), quick_run_checks());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient before = connect_ready(d);
  const fs::path run_dir = home.path() / "run";
  fs::rename(run_dir, home.path() / "run.moved");
  fs::create_directory_symlink(elsewhere.path(), run_dir);

  const std::string refused = "open " + run_dir.string() +
                              ": not a directory of its own (a link or a file) - not followed";
  const std::vector<std::vector<std::string>> verbs = {
      {"pause", "10m"}, {"resume"}, {"gc", "on"}, {"capacity", "slots=3"}, {"pause", "--now"}};
  for (std::vector<std::string> args : verbs) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    args.insert(args.begin(), MEROVANED_PATH);
    const RunResult r = run(args, {{"MEROVANE_HOME", home.path().string()}});
    EXPECT_EQ(r.status, 70) << r.out << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
  }
  // Nor does the daemon take the switch's lock there, for a connection made before the link.
  ctl::SetAdmission pause;
  pause.mode = ctl::Admission::paused;
  pause.reason = "through the link";
  ASSERT_TRUE(before.send(pause));
  auto unchanged = before.find<ctl::Error>();
  ASSERT_TRUE(unchanged) << d.log();
  EXPECT_NE(unchanged->message.find(refused), std::string::npos) << unchanged->message;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // The daemon lives and says that it cannot be reached, and so does status.
  EXPECT_TRUE(eventually([&] {
    return d.log().find("this daemon cannot be reached - it makes its socket again as soon as it "
                        "can") != std::string::npos;
  }, 20s)) << d.log();
  const RunResult human = run({MEROVANED_PATH, "status"}, {{"MEROVANE_HOME", home.path().string()}});
  EXPECT_NE(human.out.find("daemon: running, but cannot be reached - " + refused + "\n"),
            std::string::npos)
      << human.out;
  const RunResult line =
      run({MEROVANED_PATH, "status", "--porcelain"}, {{"MEROVANE_HOME", home.path().string()}});
  EXPECT_NE(line.out.find(" daemon=unreachable "), std::string::npos) << line.out;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));

  // The link taken away, the daemon makes its run folder again and serves on it.
  fs::remove(run_dir);
  EXPECT_TRUE(eventually([&] {
    const int fd = connect_unix(d.socket());
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, 20s)) << d.log();
  WireClient c = connect_ready(d);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(d.stop(), 0) << d.log();
}

// Another program listening under the socket's name is never unlinked: the daemon says it
// cannot be reached, and takes the name back once nothing answers there.
TEST(ServeRunFolder, AnotherProgramsSocketUnderTheNameIsNeverUnlinked) {
  TempDir home;
  Daemon d(home.path(), quick_run_checks());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  fs::remove(d.socket());
  const int squatter = listen_unix(d.socket());
  ASSERT_GE(squatter, 0);
  EXPECT_TRUE(eventually([&] {
    return d.log().find("another program answers on this socket - refusing to unlink it") !=
           std::string::npos;
  }, 20s)) << d.log();
  // Still the other program's: a connection reaches its backlog, not the daemon. Whoever
  // listens there would take the connect, and the daemon's own look at the name queues a
  // connection too: only the probe's own byte, read by the other program, tells whose it is.
  const int probe = connect_unix(d.socket());
  ASSERT_GE(probe, 0);
  ASSERT_EQ(::write(probe, "p", 1), 1);
  bool reached_it = false;
  for (;;) {
    // Queued by the connect itself: no wait is needed, the bound is for a fault's sake.
    struct pollfd waiting {squatter, POLLIN, 0};
    if (reached_it || ::poll(&waiting, 1, 5000) != 1) break;
    const int taken = ::accept4(squatter, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken < 0) break;
    struct pollfd readable {taken, POLLIN, 0};
    char byte = 0;
    reached_it = ::poll(&readable, 1, 5000) == 1 && ::read(taken, &byte, 1) == 1 && byte == 'p';
    ::close(taken);
  }
  EXPECT_TRUE(reached_it) << "the probe did not reach the other program\n" << d.log();
  if (probe >= 0) ::close(probe);
  ::close(squatter);
  EXPECT_TRUE(eventually([&] {
    return d.log().find("the socket had gone - made it again, listening") != std::string::npos;
  }, 20s)) << d.log();
  WireClient c = connect_ready(d);
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(d.stop(), 0) << d.log();
}

}  // namespace
}  // namespace merovane::testing
