// The run folder removed under a serving daemon with a job running, then a second `serve` on
// the home, round after round: the second never serves beside the first, no job of the first is
// reaped, and every job ends with its own code. The number of rounds is MEROVANE_STRESS_ROUNDS
// (20 by default); the figures are printed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// An unset variable, text atoi reads as 0, zero and negative numbers all fall back to 20; "12x"
// still gives 12.
int stress_rounds() {
  const char* text = std::getenv("MEROVANE_STRESS_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 20;
}

// Each completed round adds one to either refused or beside and one to either own_code or
// other_end, so a bad round is counted and the later ones still run. Only a failed ASSERT ends the
// test early.
TEST(RunFolderStress, RemovedUnderARunningJobThenASecondServeEveryRound) {
  Subreaper subreaper;
  TempDir home;
  TempDir logs;
  Daemon d(home.path(), {{"MEROVANE_RUN_CHECK_MS", "100"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const int rounds = stress_rounds();
  int refused = 0, beside = 0, own_code = 0, other_end = 0, back = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "round-" + std::to_string(round);
    const fs::path go = home.path() / ("go-" + std::to_string(round));
    // Codes run from 1 to 100 and then repeat: round 0 expects 1, round 99 expects 100, round 100
    // expects 1 again. Zero is never used, so a plain success cannot pass for the job's own code.
    const int code = 1 + round % 100;
    WireClient c = connect_ready(d);
    // The go file lies in the home, outside the run folder, so removing that folder neither
    // releases the job nor hides its signal to end.
    ASSERT_TRUE(c.send(shell_job(id, "while [ ! -e '" + go.string() +
                                         "' ]; do sleep 0.02; done; exit " +
                                         std::to_string(code))));
    // The folder may go only after the acceptance, or the round would not test a job already taken
    // on.
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
    fs::remove_all(home.path() / "run");
    OwnedChild second(spawn({MEROVANED_PATH, "serve"},
                            make_env({{"MEROVANE_HOME", home.path().string()},
                                      {"HOME", home.path().string()},
                                      {"SHELL", quick_login_shell()},
                                      {"MEROVANE_ALLOW_SIMULATE", "1"},
                                      {"MEROVANE_SIM_SIGNALS", ""}}),
                            logs.path() / "out", logs.path() / "err"));
    ASSERT_TRUE(second);
    const int status = second.wait(20s);
    // Any status other than 70 counts as beside, even if the second process ended by itself with
    // another code.
    if (status == 70) {
      ++refused;
    } else {
      ++beside;
      (void)second.stop();
    }
    // A new connection must reach the socket's path again; the one held in c was opened before the
    // removal and proves nothing about it.
    if (eventually([&] {
          const int fd = connect_unix(d.socket());
          if (fd < 0) return false;
          ::close(fd);
          return true;
        }, 20s)) {
      ++back;
    }
    // Released only now, the job has spanned the removal, the second serve and the wait for the
    // socket.
    write_text(go, "");
    auto ended = c.find<ctl::JobExit>(60s);
    // No exit within 60 s, a wrong code and an end by signal all count as other_end.
    if (ended && ended->status.code == code && !ended->status.signal) {
      ++own_code;
    } else {
      ++other_end;
    }
  }
  std::printf("rounds %d: second serve refused %d, serving beside the first %d; socket back %d; "
              "jobs ended with their own code %d, otherwise %d\n",
              rounds, refused, beside, back, own_code, other_end);
  EXPECT_EQ(refused, rounds);
  EXPECT_EQ(beside, 0);
  EXPECT_EQ(back, rounds);
  EXPECT_EQ(own_code, rounds);
  EXPECT_EQ(d.log().find("reaping verified leftover"), std::string::npos) << d.log();
}

}  // namespace
}  // namespace merovane::testing
