// The job wrapper as the real binary runs it: statuses, signals passed through, the parent watch.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

struct Ended {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out, err;
};

/// Runs `merovaned exec-shim` with `words` and waits for it; how it ended and what it printed.
Ended run_shim(const std::vector<std::string>& words) {
  TempDir scratch;
  std::vector<std::string> argv{MEROVANED_PATH, "exec-shim"};
  argv.insert(argv.end(), words.begin(), words.end());
  pid_t pid = spawn(argv, make_env({}), scratch.path() / "out", scratch.path() / "err");
  Ended e;
  if (pid < 0) return e;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  e.out = slurp(scratch.path() / "out");
  e.err = slurp(scratch.path() / "err");
  return e;
}

TEST(ExecShim, StatusesAndSignalsOfTheCommand) {
  TempDir dir;
  const std::string ran = (dir.path() / "ran").string();
  const std::string bad_json = (dir.path() / "bad.json").string();
  const std::string no_stamp = (dir.path() / "nostamp.json").string();
  const std::string fails = (dir.path() / "fails.json").string();
  const std::string empty_run = (dir.path() / "empty.json").string();
  std::ofstream(bad_json) << "{\"steps\": [";
  std::ofstream(no_stamp) << R"({"steps":[{"name":"d","cwd":"/tmp","run":["true"],"fingerprint":[]}]})";
  std::ofstream(fails) << R"({"steps":[{"name":"deps","cwd":"/tmp","run":["sh","-c","echo prep-out; exit 2"],"fingerprint":[],"stamp":")"
                       << dir.path().string() << "/s1\"}]}";
  std::ofstream(empty_run) << R"({"steps":[{"name":"noop","cwd":"/tmp","run":[],"fingerprint":[],"stamp":")"
                           << dir.path().string() << "/s2\"}]}";
  const std::string touch = "touch " + ran;
  struct Case {
    std::vector<std::string> words;
    std::optional<int> code;
    std::optional<int> signal;
    std::string err;  ///< expected on standard error (substring)
    bool command_runs;
  };
  const Case cases[] = {
      {{"--", "sh", "-c", touch + "; exit 3"}, 3, {}, "", true},
      {{"--", "sh", "-c", touch + "; exit 0"}, 0, {}, "", true},
      {{"--", "sh", "-c", touch + "; kill -KILL $$"}, {}, SIGKILL, "", true},
      // Outlives several parent checks: the end is still the command's own.
      {{"--", "sh", "-c", "sleep 0.4; " + touch + "; exit 4"}, 4, {}, "", true},
      {{"--", "sh", "-c", "sleep 0.4; " + touch + "; kill -KILL $$"}, {}, SIGKILL, "", true},
      {{"--", "sh", "-c", touch + "; kill -TERM $$"}, {}, SIGTERM, "", true},
      {{"--", "no-such-program-xyz"}, 127, {}, "exec-shim: cannot spawn no-such-program-xyz: No such file or directory\n", false},
      {{"--", "/etc"}, 69, {}, "exec-shim: cannot spawn /etc: Permission denied\n", false},
      {{"--"}, 64, {}, "", false},
      {{"--prepare", bad_json, "--", "sh", "-c", touch}, 70, {}, "exec-shim: cannot read the preparers at " + bad_json + ": ", false},
      {{"--prepare", no_stamp, "--", "sh", "-c", touch}, 70, {}, "missing field `stamp`\n", false},
      {{"--prepare", dir.path().string() + "/absent.json", "--", "sh", "-c", touch}, 70, {}, "exec-shim: cannot read the preparers at ", false},
      {{"--prepare", fails, "--", "sh", "-c", touch}, 2, {}, "merovane: preparer 'deps' failed with exit 2 - the job did not run; its output is above\n", false},
      {{"--prepare", empty_run, "--", "sh", "-c", touch}, 78, {}, "merovane: preparer 'noop' runs nothing\n", false},
      {{"--", "sh", "-c", "echo out; echo err >&2; " + touch}, 0, {}, "err\n", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(ran, ec);
    Ended e = run_shim(c.words);
    const std::string what = c.words.back();
    EXPECT_EQ(e.code, c.code) << what << ": " << e.err;
    EXPECT_EQ(e.signal, c.signal) << what;
    EXPECT_NE(e.err.find(c.err), std::string::npos) << what << ": " << e.err;
    EXPECT_EQ(fs::exists(ran), c.command_runs) << what;
  }
  EXPECT_EQ(run_shim({"--", "sh", "-c", "echo out"}).out, "out\n");
}

TEST(ExecShim, SurvivesATermToItsGroupAndReportsTheCommandsOwnEnd) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready", go = dir.path() / "go";
  const std::string script = "trap '' TERM; touch " + ready.string() + "; while [ ! -e " +
                             go.string() + " ]; do sleep 0.02; done; exit 5";
  std::vector<std::string> argv{MEROVANED_PATH, "exec-shim", "--", "sh", "-c", script};
  pid_t pid = start_group_leader(argv);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  ASSERT_EQ(::kill(-pid, SIGTERM), 0);
  std::this_thread::sleep_for(50ms);
  std::ofstream(go) << "";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ExecShim, EndsTheJobGroupWhenItsDaemonIsKilled) {
  // The shim and its command are re-parented to this process once the stand-in daemon dies.
  Subreaper adopt;
  ASSERT_TRUE(adopt.ok());
  TempDir dir;
  const fs::path ready = dir.path() / "ready";
  // The command ignores TERM: only the SIGKILL that follows ends it.
  const std::string script =
      "trap '' TERM; touch " + ready.string() + "; while :; do sleep 0.05; done";
  std::vector<std::string> argv{MEROVANED_PATH, "exec-shim", "--", "sh", "-c", script};
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    pid_t shim = start_group_leader(argv);
    (void)!::write(pipefd[1], &shim, sizeof shim);
    for (;;) ::pause();
  }
  ::close(pipefd[1]);
  pid_t shim = -1;
  ASSERT_EQ(::read(pipefd[0], &shim, sizeof shim), static_cast<ssize_t>(sizeof shim));
  ::close(pipefd[0]);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);

  // Reap the group's members as they die; the group must be gone well within the deadline.
  bool gone = false;
  bool shim_killed = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(-shim, &status, WNOHANG)) > 0) {
      if (w == shim) shim_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    gone = ::kill(-shim, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  if (!gone) ::kill(-shim, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(shim_killed);
}

}  // namespace
}  // namespace merovane::testing
