// The job wrapper as the real binary runs it: statuses, signals passed through, the parent watch.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sys/process.h"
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

/// The two programs that carry the wrapper: the daemon's verb and the lean program the daemon
/// starts for plain jobs. Both take the same words and must behave alike.
std::vector<std::string> shim_programs() {
  return {MEROVANED_PATH, (fs::path(MEROVANED_PATH).parent_path() / "merovane-shim").string()};
}

/// Runs `program exec-shim` with `words` and waits for it; how it ended and what it printed.
/// `started` learns the shim's pid.
Ended run_shim(const std::string& program, const std::vector<std::string>& words,
               pid_t* started = nullptr) {
  TempDir scratch;
  std::vector<std::string> argv{program, "exec-shim"};
  argv.insert(argv.end(), words.begin(), words.end());
  pid_t pid = spawn(argv, make_env({}), scratch.path() / "out", scratch.path() / "err");
  if (started != nullptr) *started = pid;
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

/// Starts `argv` as the leader of a new process group, as the daemon starts the shim.
std::optional<core::sys::Child> launch_group_leader(std::vector<std::string> argv) {
  core::sys::LaunchOptions options;
  options.argv = std::move(argv);
  options.group = core::sys::ProcessGroup::new_group;
  auto child = core::sys::launch(options);
  if (!child) return std::nullopt;
  return std::move(*child);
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
      {{"--", "no-such-program-xyz"}, 127, {}, "cannot run 'no-such-program-xyz' on this worker: no program of that name on the job's PATH (", false},
      {{"--", "/nonexistent/mv-program"}, 127, {}, "cannot run '/nonexistent/mv-program' on this worker: no such file\n", false},
      {{"--", "/etc"}, 69, {}, "cannot run '/etc' on this worker: Permission denied\n", false},
      {{"--"}, 64, {}, "", false},
      {{"--prepare", bad_json, "--", "sh", "-c", touch}, 70, {}, "exec-shim: cannot read the preparers at " + bad_json + ": ", false},
      {{"--prepare", no_stamp, "--", "sh", "-c", touch}, 70, {}, "missing field `stamp`\n", false},
      {{"--prepare", dir.path().string() + "/absent.json", "--", "sh", "-c", touch}, 70, {}, "exec-shim: cannot read the preparers at ", false},
      {{"--prepare", fails, "--", "sh", "-c", touch}, 2, {}, "merovane: preparer 'deps' failed with exit 2 - the job did not run; its output is above\n", false},
      {{"--prepare", empty_run, "--", "sh", "-c", touch}, 78, {}, "merovane: preparer 'noop' runs nothing\n", false},
      {{"--", "sh", "-c", "echo out; echo err >&2; " + touch}, 0, {}, "err\n", true},
  };
  for (const std::string& program : shim_programs()) {
    for (const auto& c : cases) {
      std::error_code ec;
      fs::remove(ran, ec);
      Ended e = run_shim(program, c.words);
      const std::string what = program + ": " + c.words.back();
      EXPECT_EQ(e.code, c.code) << what << ": " << e.err;
      EXPECT_EQ(e.signal, c.signal) << what;
      EXPECT_NE(e.err.find(c.err), std::string::npos) << what << ": " << e.err;
      EXPECT_EQ(fs::exists(ran), c.command_runs) << what;
    }
    EXPECT_EQ(run_shim(program, {"--", "sh", "-c", "echo out"}).out, "out\n");
  }
}

TEST(ExecShim, AwaitingItsGoItRunsTheCommandOnlyOnceTheByteCame) {
  TempDir dir;
  const fs::path ran = dir.path() / "ran";
  struct Case {
    const char* name;
    bool go;         ///< the byte is sent before the end closes
    bool replace;    ///< a terminal job's wrapper, which becomes the command
    int code;
  };
  const Case cases[] = {{"go", true, false, 0},
                        {"closed without it", false, false, 75},
                        {"go, becoming the command", true, true, 0},
                        {"closed without it, becoming the command", false, true, 75}};
  for (const std::string& program : shim_programs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(program + ": " + c.name);
      std::error_code ec;
      fs::remove(ran, ec);
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      core::sys::UniqueFd shim_end(ends[0]), our_end(ends[1]);
      core::sys::LaunchOptions options;
      options.argv = {program, "exec-shim", "--await-go"};
      if (c.replace) options.argv.push_back("--replace");
      for (const char* word : {"--", "sh", "-c", "touch \"$0\""}) options.argv.push_back(word);
      options.argv.push_back(ran.string());
      options.err = core::sys::Stdio::null();
      options.pass = {shim_end.get()};
      auto shim = core::sys::launch(options);
      ASSERT_TRUE(shim.has_value()) << shim.error().text();
      shim_end.reset();
      if (c.go) {
        ASSERT_EQ(::write(our_end.get(), "g", 1), 1);
      }
      our_end.reset();
      auto status = shim->wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.code);
      EXPECT_EQ(fs::exists(ran), c.go);
    }
  }
}

TEST(ExecShim, TheCommandAndItsPreparersStartUnderTheGivenUmaskItsStampsUnderItsOwn) {
  TempDir dir;
  const fs::path made = dir.path() / "made";
  const fs::path prepared = dir.path() / "prepared";
  const fs::path stamp = dir.path() / "stamps" / "gen";
  const std::string prepare = (dir.path() / "prepare.json").string();
  std::ofstream(prepare) << R"({"steps":[{"name":"gen","cwd":"/tmp","run":["touch",")"
                         << prepared.string() << R"("],"fingerprint":[],"stamp":")"
                         << stamp.string() << "\"}]}";
  const std::string make = "umask; touch " + made.string() + "; stat -c %a " + made.string();
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;  ///< expected on standard error (substring)
  };
  const Case cases[] = {
      {{"--umask", "0027", "--", "sh", "-c", make}, 0, "0027\n640\n", ""},
      {{"--umask=22", "--", "sh", "-c", make}, 0, "0022\n644\n", ""},
      {{"--umask", "0", "--replace", "--", "sh", "-c", make}, 0, "0000\n666\n", ""},
      {{"--umask", "0022", "--prepare", prepare, "--", "sh", "-c", make}, 0, "0022\n644\n", ""},
      {{"--prepare", prepare, "--umask", "0027", "--", "sh", "-c", make}, 0, "0027\n640\n", ""},
      {{"--umask", "0800", "--", "sh", "-c", make}, 64, "", "invalid umask '0800'"},
      {{"--umask", "-22", "--", "sh", "-c", make}, 64, "", "invalid umask"},
      {{"--replace", "--", "no-such-program-xyz"}, 127, "",
       "cannot run 'no-such-program-xyz' on this worker: no program of that name on the job's "
       "PATH ("},
  };
  // The daemon that starts the wrapper keeps an owner-only mask for its own files.
  const mode_t own = ::umask(077);
  for (const std::string& program : shim_programs()) {
    for (const auto& c : cases) {
      std::error_code ec;
      fs::remove(made, ec);
      fs::remove(prepared, ec);
      fs::remove_all(stamp.parent_path(), ec);
      const std::string what = program + ": " + c.words.front() + " " + c.words[1];
      Ended e = run_shim(program, c.words);
      EXPECT_EQ(e.code, c.code) << what << ": " << e.err;
      EXPECT_EQ(e.out, c.out) << what;
      EXPECT_NE(e.err.find(c.err), std::string::npos) << what << ": " << e.err;
      struct stat st {};
      const bool with_preparer = std::find(c.words.begin(), c.words.end(), prepare) != c.words.end();
      if (!with_preparer || c.code != 0) continue;
      ASSERT_EQ(::stat(prepared.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_mode & 0777, c.out.starts_with("0022") ? 0644u : 0640u) << what;
      ASSERT_EQ(::stat(stamp.c_str(), &st), 0) << what;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << what;
    }
    // A replacing wrapper is the command: same pid, nothing left to watch.
    pid_t shim = 0;
    Ended same = run_shim(program, {"--umask", "022", "--replace", "--", "sh", "-c", "echo $$"}, &shim);
    EXPECT_EQ(same.out, std::to_string(shim) + "\n") << program;
  }
  ::umask(own);
}

TEST(ExecShim, SurvivesATermToItsGroupAndReportsTheCommandsOwnEnd) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready", go = dir.path() / "go";
  const std::string script = "trap '' TERM; touch " + ready.string() + "; while [ ! -e " +
                             go.string() + " ]; do sleep 0.02; done; exit 5";
  for (const std::string& program : shim_programs()) {
    std::error_code ec;
    fs::remove(ready, ec);
    fs::remove(go, ec);
    std::vector<std::string> argv{program, "exec-shim", "--", "sh", "-c", script};
    auto shim = launch_group_leader(argv);
    ASSERT_TRUE(shim.has_value()) << program;
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    ASSERT_TRUE(shim->signal_group(SIGTERM).has_value());
    std::this_thread::sleep_for(50ms);
    std::ofstream(go) << "";
    auto status = core::sys::wait_child(*shim);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << program;
    EXPECT_EQ(WEXITSTATUS(*status), 5) << program;
  }
}

TEST(ExecShim, AStopThatComesBeforeItsCommandStartsIsNeverLost) {
  // The shim records the stops sent to its group and then starts the command; one that arrives
  // in between (the gate holds it there) reached no command. It must not be dropped: the
  // command never starts and the shim ends by the signal, as the command would have.
  struct Case {
    const char* name;
    int signal;
  };
  TempDir dir;
  const fs::path gate = dir.path() / "gate", ran = dir.path() / "ran";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  for (const Case& c : {Case{"SIGINT", SIGINT}, Case{"SIGTERM", SIGTERM}}) {
    for (const std::string& program : shim_programs()) {
      SCOPED_TRACE(std::string(c.name) + " to " + program);
      auto shim = launch_group_leader({"/usr/bin/env", "MEROVANE_SHIM_GATE=" + gate.string(),
                                       program, "exec-shim", "--", "touch", ran.string()});
      ASSERT_TRUE(shim.has_value());
      int writer = -1;
      ASSERT_TRUE(eventually([&] {
        writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      })) << "the shim never reached its gate";
      ASSERT_TRUE(shim->signal_group(c.signal).has_value());
      ::close(writer);
      auto status = core::sys::wait_child(*shim);
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(WIFSIGNALED(*status)) << "exited " << WEXITSTATUS(*status);
      EXPECT_EQ(WTERMSIG(*status), c.signal);
      EXPECT_FALSE(fs::exists(ran));
    }
  }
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
  for (const std::string& program : shim_programs()) {
    std::error_code ec;
    fs::remove(ready, ec);
    // The stand-in daemon: a shell that starts the shim as the leader of its own group (setsid
    // execs in the shell's background child) and prints its pid, then only sleeps.
    core::sys::LaunchOptions options;
    options.argv = {"sh", "-c", "setsid \"$@\" & echo $!; exec sleep 1000", "sh", program,
                    "exec-shim", "--", "sh", "-c", script};
    options.out = core::sys::Stdio::pipe();
    auto daemon = core::sys::launch(options);
    ASSERT_TRUE(daemon.has_value());
    core::sys::UniqueFd said = daemon->take_stdout();
    std::string line;
    char ch;
    while (::read(said.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t shim = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

    ASSERT_TRUE(daemon->signal(SIGKILL).has_value());
    ASSERT_TRUE(core::sys::wait_child(*daemon).has_value());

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
    EXPECT_TRUE(gone) << program;
    EXPECT_TRUE(shim_killed) << program;
  }
}

}  // namespace
}  // namespace merovane::testing
