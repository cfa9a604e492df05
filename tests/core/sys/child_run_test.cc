// A helper program run to its end: input fed, outputs collected up to their caps, the deadline
// ending the child's whole group, and the two ways a run may end.
#include "core/sys/child_run.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/sync/stop_signal.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::sys {
namespace {

using namespace std::chrono_literals;

ChildRunOptions piped(std::vector<std::string> argv) {
  ChildRunOptions run;
  run.launch.argv = std::move(argv);
  run.launch.out = Stdio::pipe();
  run.launch.err = Stdio::pipe();
  run.launch.group = ProcessGroup::new_group;
  // A fault that loses the child's end fails the case here instead of hanging the suite.
  run.deadline = std::chrono::steady_clock::now() + 60s;
  return run;
}

pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(ChildRun, InputOutputsCapsAndStatus) {
  const std::string mib(1 << 20, 'i');
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> input;
    std::size_t out_cap;
    std::string out;
    std::uint64_t out_dropped;
    std::string err;
    int status;
  };
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {"input far past a socket buffer comes back whole", {"cat"}, mib, all, mib, 0, "", 0},
      {"empty input closes the stream at once", {"cat"}, "", all, "", 0, "", 0},
      {"no input reads the null device",
       {"sh", "-c", "cat; echo done >&2; exit 5"}, std::nullopt, all, "", 0, "done\n", 5},
      {"a child that reads none of its input ends without a broken pipe here",
       {"sh", "-c", "exec 0<&-; exit 7"}, std::string(8 << 20, 'x'), all, "", 0, "", 7},
      {"output past the cap is read and counted, the child not held up",
       {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' o"}, std::nullopt, 1000,
       std::string(1000, 'o'), 3000000 - 1000, "", 0},
  };
  for (const auto& c : cases) {
    ChildRunOptions run = piped(c.argv);
    run.input = c.input;
    run.out_cap = c.out_cap;
    auto ran = run_to_end(std::move(run));
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().text();
    EXPECT_FALSE(ran->timed_out) << c.name;
    ASSERT_TRUE(ran->wait_status) << c.name;
    EXPECT_TRUE(WIFEXITED(*ran->wait_status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*ran->wait_status), c.status) << c.name;
    EXPECT_EQ(ran->out.kept.size(), c.out.size()) << c.name;
    EXPECT_TRUE(ran->out.kept == c.out) << c.name;
    EXPECT_EQ(ran->out.dropped, c.out_dropped) << c.name;
    EXPECT_EQ(ran->err.kept, c.err) << c.name;
  }
}

TEST(ChildRun, TheDeadlineOrAStopEndsTheChildWithItsGroup) {
  merovane::testing::Subreaper reaper;
  ASSERT_TRUE(reaper.ok());
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stopped" : "deadline");
    merovane::testing::TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    ChildRunOptions run =
        piped({"sh", "-c", "echo before; sleep 30 & echo $! > " + pid_file.string() + "; wait"});
    sync::StopSignal stop;
    std::future<void> stopper;
    if (by_stop) {
      // Set once the child has started its group; the deadline is the fixture's minute.
      run.stop_fd = stop.fd();
      stopper = std::async(std::launch::async, [&] {
        merovane::testing::eventually([&] { return pid_in(pid_file) > 0; });
        stop.stop();
      });
    } else {
      run.deadline = std::chrono::steady_clock::now() + 300ms;
    }
    auto ran = run_to_end(std::move(run));
    if (stopper.valid()) stopper.get();
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->timed_out, !by_stop);
    EXPECT_EQ(ran->stopped, by_stop);
    EXPECT_FALSE(ran->wait_status);
    EXPECT_EQ(ran->out.kept, "before\n");  // what it wrote before the kill is kept
    const pid_t grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0);
    // Handed to this process as the subreaper: only it can reap the number, so the reap tells it
    // is this very process that ended.
    EXPECT_TRUE(merovane::testing::wait_gone(grandchild, 20s));
  }
}

TEST(ChildRun, ARunEndsAtTheChildsEndOrAtItsOutputsEnd) {
  merovane::testing::Subreaper reaper;
  ASSERT_TRUE(reaper.ok());
  struct Case {
    const char* name;
    RunEnd end;
    bool timed_out;
  };
  const Case cases[] = {
      {"at the child's end a descendant holding the output is not waited for", RunEnd::at_exit,
       false},
      {"at the output's end the same descendant holds the run to its deadline",
       RunEnd::at_output_end, true},
  };
  for (const auto& c : cases) {
    merovane::testing::TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    ChildRunOptions run =
        piped({"sh", "-c", "echo hi; sleep 30 & echo $! > " + pid_file.string() + "; exit 3"});
    run.end = c.end;
    // Long for a run that must end at the child's end, short for one that must run into it.
    run.deadline = std::chrono::steady_clock::now() + (c.timed_out ? 300ms : 60s);
    auto ran = run_to_end(std::move(run));
    ASSERT_TRUE(ran) << c.name;
    EXPECT_EQ(ran->timed_out, c.timed_out) << c.name;
    if (!c.timed_out) {
      ASSERT_TRUE(ran->wait_status) << c.name;
      EXPECT_EQ(WEXITSTATUS(*ran->wait_status), 3) << c.name;
      EXPECT_EQ(ran->out.kept, "hi\n") << c.name;
    }
    const pid_t grandchild = pid_in(pid_file);
    ASSERT_GT(grandchild, 0) << c.name;
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(merovane::testing::wait_gone(grandchild, 20s)) << c.name;
  }
}

TEST(ChildRun, AProgramThatCannotStartIsAnError) {
  auto ran = run_to_end(piped({"/nonexistent/merovane-helper"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, ENOENT);
  EXPECT_EQ(ran.error().call, "posix_spawn");
}

}  // namespace
}  // namespace merovane::core::sys
