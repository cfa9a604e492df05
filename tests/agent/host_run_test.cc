// Helper programs run to their end: deadlines, their own PATH and directory, and a clean signal
// state whatever the daemon blocks or ignores.
#include "agent/host/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::host {
namespace {

using namespace std::chrono_literals;

// The daemon's own state for the length of a test: every signal blocked but the ones a test
// needs, SIGPIPE and SIGINT ignored.
class DaemonLikeSignals {
 public:
  DaemonLikeSignals() {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigaction(SIGINT, &ign, &old_int_);
  }
  ~DaemonLikeSignals() {
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_pipe_ {}, old_int_ {};
};

// The mask and the ignored set a program was started with, from its own status file: the
// C library's internal signals (32 and 33) left out, which the spawn itself sets aside.
std::string signal_state(const std::string& status) {
  std::string out;
  for (const char* key : {"SigBlk:\t", "SigIgn:\t"}) {
    auto at = status.find(key);
    if (at == std::string::npos) return "no " + std::string(key);
    auto bits = std::stoull(status.substr(at + 8, 16), nullptr, 16) & ~0x180000000ull;
    out += std::string(key).substr(3, 3) + "=" + std::to_string(bits) + " ";
  }
  return out;
}

TEST(RunProgram, ChildrenStartWithNoBlockedOrIgnoredSignals) {
  DaemonLikeSignals daemon;
  const std::vector<std::string> look{"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  auto r = run_program(look);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(signal_state(r->out), "Blk=0 Ign=0 ");
  auto captured = run_capture(look[0], {look.begin() + 1, look.end()});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(signal_state(*captured), "Blk=0 Ign=0 ");
}

TEST(RunProgram, HelpersLeadASessionOfTheirOwnWithoutATerminal) {
  // Fields 5 to 7 of the shell's stat: its group, its session, its terminal (0: none).
  auto r = run_program({"sh", "-c", "echo $$; cut -d' ' -f5-7 /proc/$$/stat"});
  ASSERT_TRUE(r.has_value());
  const std::string pid = r->out.substr(0, r->out.find('\n'));
  EXPECT_EQ(r->out, pid + "\n" + pid + " " + pid + " 0\n");
}

TEST(RunProgram, DeadlineKillsTheProgramAndItsGroup) {
  merovane::testing::TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  RunOptions opts;
  opts.deadline = 300ms;
  // The shell's child keeps the output pipe open: only killing the group ends the wait.
  auto r = run_program({"sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}, opts);
  EXPECT_FALSE(r.has_value());
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // Killed with its group. It is not our child: nobody may reap it, so dead is gone or a zombie.
  auto dead = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  for (int i = 0; i < 500 && !dead(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead());
}

TEST(RunProgram, DeadlineAlsoBoundsAProgramThatClosedItsOutput) {
  RunOptions opts;
  opts.deadline = 300ms;
  EXPECT_FALSE(run_program({"sh", "-c", "exec >&-; sleep 30"}, opts).has_value());
  opts.deadline = 30s;
  auto r = run_program({"sh", "-c", "exec >&-; exit 4"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->status, 4);
}

TEST(RunProgram, OwnPathDirectoryAndStatus) {
  merovane::testing::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\npwd\necho \"$PATH\"\nexit 3\n");
  std::filesystem::permissions(dir.path() / "bin" / "tool", std::filesystem::perms::owner_all);
  RunOptions opts;
  opts.path = (dir.path() / "bin").string() + ":/usr/bin:/bin";
  opts.workdir = dir.path().string();
  auto r = run_program({"tool"}, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, dir.path().string() + "\n" + *opts.path + "\n");
  // Not on the child's PATH: not found, even when the caller's PATH has it.
  opts.path = (dir.path() / "none").string();
  EXPECT_FALSE(run_program({"sh", "-c", "true"}, opts).has_value());
  // A signal is no exit.
  auto killed = run_program({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exited);
  EXPECT_EQ(tool_version({"tool"}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::host
