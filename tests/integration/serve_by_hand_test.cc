// `merovaned serve` started by hand: typed into an interactive bash on a terminal, in the
// foreground or under `nohup ... &`, or started in the background by a script; and the
// terminal then closed. A closed terminal is one stop however many hang-ups it sends; a signal
// whoever started the daemon set to be ignored stays ignored; and nothing the daemon starts
// for its jobs and pools has the daemon's terminal.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"
#include "tests/support/unix_socket.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// A daemon a shell started, known by its pid (which the shell it was typed into writes), its
/// log file and its home. Killed, if it still runs, when the test ends however it ends.
class HandStarted {
 public:
  HandStarted(fs::path home, fs::path scratch)
      : home_(std::move(home)), pid_file_(scratch / "daemon.pid"), log_(scratch / "daemon.log") {}
  HandStarted(const HandStarted&) = delete;
  HandStarted& operator=(const HandStarted&) = delete;
  ~HandStarted() {
    if (pid_ > 0 && !wait_gone(pid_, 0ms)) {
      ::kill(pid_, SIGKILL);
      (void)wait_gone(pid_, 20s);
    }
  }

  /// The shell words that start the daemon with its output in the log: `sh` writes its own pid,
  /// then becomes the daemon.
  std::string command() const {
    return "sh -c 'echo $$ > " + pid_file_.string() + "; exec \"$0\" serve' " + MEROVANED_PATH +
           " > " + log_.string() + " 2>&1";
  }
  /// Waits until the daemon has said its pid and takes connections.
  bool wait_ready() {
    if (!eventually([&] { return fs::exists(pid_file_) && !slurp(pid_file_).empty(); })) {
      return false;
    }
    std::istringstream(slurp(pid_file_)) >> pid_;
    return pid_ > 0 && eventually([&] {
             const int fd = connect_unix(daemon_socket(home_));
             if (fd >= 0) ::close(fd);
             return fd >= 0;
           });
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return slurp(log_); }
  /// A client welcomed and shown the worker claimable.
  WireClient client() const {
    WireClient c = WireClient::over_socket(daemon_socket(home_));
    EXPECT_TRUE(c.ok());
    greet_ready(c, hello());
    return c;
  }
  /// Its exit status once it ends by itself (this process reaps it as the subreaper of the shell
  /// that started it); -1 when it still runs after `limit`.
  int exit_status(std::chrono::milliseconds limit = 30s) {
    const int status = wait_exit(pid_, limit);
    if (status >= 0) pid_ = -1;
    return status;
  }

 private:
  fs::path home_;
  fs::path pid_file_;
  fs::path log_;
  pid_t pid_ = -1;
};

/// An interactive bash on a terminal of its own, with no start-up file, in the environment of a
/// test daemon on `home`.
bool start_interactive_bash(Terminal& tty, const fs::path& home) {
  return tty.start({"bash", "--norc", "--noprofile", "-i"}, Daemon::environment(home));
}

/// True once the process `pid` has ended (a zombie counts), without reaping it.
bool has_ended(pid_t pid) {
  const std::optional<ProcStat> stat = proc_stat(pid);
  return !stat || stat->state == 'Z';
}

/// True while `signo` is pending for the process `pid` (sent, not yet taken).
bool signal_pending(pid_t pid, int signo) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  const unsigned long long bit = 1ull << (signo - 1);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

/// A job that prints lines 0 to 39, waits for `go` to exist, prints lines 40 to 79 and exits 3.
ctl::JobSubmit held_printer(std::string id, const fs::path& go) {
  return shell_job(std::move(id),
                   "i=0; while [ $i -lt 40 ]; do echo \"line $i\"; i=$((i+1)); done; "
                   "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; "
                   "while [ $i -lt 80 ]; do echo \"line $i\"; i=$((i+1)); done; exit 3");
}

/// What `held_printer` prints, with `eol` ending each line.
std::string held_printer_output(std::size_t lines, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "line " + std::to_string(i) + eol;
  return out;
}

TEST(ServeByHand, ClosingTheTerminalOfItsShellIsOneStopThatLetsEveryJobEndAndBeTold) {
  // bash runs the daemon in the foreground; the terminal closes while a pipe job and a terminal
  // job run. The daemon hears the hang-up more than once: bash passes it on to its job, the
  // kernel tells the foreground group when bash has gone, and the test sends one more once the
  // drain runs (so that at least one copy comes apart from the first, however they are timed).
  // It drains all the same: both clients get every byte and their job's exit.
  Subreaper adopt;
  TempDir home;
  TempDir scratch;
  const fs::path go = scratch / "go";
  const std::shared_ptr<void> release(nullptr, [&](void*) { std::ofstream(go) << ""; });
  HandStarted d(home.path(), scratch.path());
  Terminal tty;
  ASSERT_TRUE(start_interactive_bash(tty, home.path()));
  ASSERT_TRUE(tty.type(d.command() + "\n"));
  ASSERT_TRUE(d.wait_ready()) << tty.output() << d.log();
  struct Watched {
    const char* name;
    ctl::JobSubmit job;
    std::string eol;  ///< how the job's lines end on its lane
    WireClient client;
    std::optional<ctl::JobAccepted> accepted;
  };
  ctl::JobSubmit on_terminal = held_printer("term", go);
  on_terminal.pty = proto::jobs::PtySize{80, 24};
  Watched watched[] = {{"the pipe job", held_printer("pipe", go), "\n", d.client(), {}},
                       {"the terminal job", on_terminal, "\r\n", d.client(), {}}};
  for (Watched& w : watched) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(w.client.send(w.job));
    w.accepted = w.client.find<ctl::JobAccepted>();
    ASSERT_TRUE(w.accepted) << d.log();
  }
  for (Watched& w : watched) {
    SCOPED_TRACE(w.name);
    const std::string first_half = held_printer_output(40, w.eol);
    ASSERT_TRUE(w.client.read_until(
        [&] { return w.client.lane(w.accepted->out_lane).size() >= first_half.size(); }))
        << d.log();
  }
  tty.hang_up();
  // bash has passed the hang-up on and gone.
  ASSERT_GE(tty.wait_exit(20s), 0);
  ASSERT_TRUE(eventually([&] { return d.log().find("SIGHUP: draining") != std::string::npos; }))
      << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGHUP), 0);
  // Every copy is taken: the daemon has said that it goes on, or has ended.
  ASSERT_TRUE(eventually([&] {
    return d.log().find("SIGHUP during the drain") != std::string::npos || has_ended(d.pid());
  })) << d.log();
  ASSERT_TRUE(eventually([&] { return has_ended(d.pid()) || !signal_pending(d.pid(), SIGHUP); }))
      << d.log();
  std::ofstream(go) << "";
  for (Watched& w : watched) {
    SCOPED_TRACE(w.name);
    auto exited = w.client.find<ctl::JobExit>(30s);
    ASSERT_TRUE(exited) << (w.client.eof() ? "the connection ended without the job's exit\n" : "")
                        << d.log();
    EXPECT_EQ(exited->status.code, 3);
    const std::string& lane = w.client.lane(w.accepted->out_lane);
    EXPECT_TRUE(w.client.read_until([&] { return lane.size() >= exited->out_bytes; }));
    EXPECT_EQ(lane, held_printer_output(80, w.eol));
    EXPECT_TRUE(fs::exists(job_dir(home.path(), w.job.job_id) / "exit.json"));
    EXPECT_FALSE(fs::exists(job_dir(home.path(), w.job.job_id) / "stopped.json"));
  }
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  const std::string log = d.log();
  EXPECT_EQ(count_of(log, "SIGHUP: draining"), 1u) << log;
  EXPECT_EQ(count_of(log, "SIGHUP during the drain"), 1u) << log;
  EXPECT_EQ(count_of(log, "exiting now"), 0u) << log;
  EXPECT_NE(log.find("stopped: nothing was left running"), std::string::npos) << log;
}

/// How a daemon is started with a terminal signal ignored, and the signal then sent.
struct IgnoredAtStart {
  const char* name;
  bool from_terminal;   ///< typed into an interactive bash whose terminal then closes
  std::string starter;  ///< what starts the daemon's command (its words follow)
  int signo;            ///< sent to the daemon besides what its start brings
  const char* told;     ///< the start's line
};

void check_ignored_at_start(const IgnoredAtStart& c) {
  TempDir home;
  TempDir scratch;
  HandStarted d(home.path(), scratch.path());
  Terminal tty;
  if (c.from_terminal) {
    ASSERT_TRUE(start_interactive_bash(tty, home.path()));
    ASSERT_TRUE(tty.type(c.starter + " " + d.command() + " &\n"));
  } else {
    // Whatever this test was started with, the script's SIGHUP is the default one.
    StartOptions in_its_env;
    in_its_env.env = Daemon::environment(home.path());
    const pid_t script =
        start_process({"env", "--default-signal=HUP", "sh", "-c", d.command() + " &"}, in_its_env);
    ASSERT_GT(script, 0);
    ASSERT_EQ(wait_exit(script), 0);
  }
  ASSERT_TRUE(d.wait_ready()) << tty.output() << d.log();
  if (c.from_terminal) {
    tty.hang_up();
    // bash has passed the hang-up on to its jobs and gone.
    ASSERT_GE(tty.wait_exit(20s), 0);
  }
  ASSERT_EQ(::kill(d.pid(), c.signo), 0);
  ASSERT_TRUE(eventually([&] { return has_ended(d.pid()) || !signal_pending(d.pid(), c.signo); }))
      << d.log();
  // It serves on.
  WireClient client = d.client();
  ASSERT_TRUE(client.send(shell_job("after", "echo served")));
  auto accepted = client.find<ctl::JobAccepted>();
  ASSERT_TRUE(accepted) << d.log();
  auto exited = client.find<ctl::JobExit>(30s);
  ASSERT_TRUE(exited) << d.log();
  EXPECT_EQ(exited->status.code, 0);
  ASSERT_TRUE(client.read_until([&] { return client.lane(accepted->out_lane) == "served\n"; }))
      << client.lane(accepted->out_lane);
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  const std::string log = d.log();
  EXPECT_EQ(count_of(log, c.told), 1u) << log;
  EXPECT_EQ(count_of(log, "draining"), 1u) << log;
  EXPECT_NE(log.find("SIGTERM: draining"), std::string::npos) << log;
}

TEST(ServeByHand, ASignalItsStarterIgnoredStaysIgnoredAndTheStartSaysSo) {
  Subreaper adopt;
  const IgnoredAtStart cases[] = {
      {"nohup ... & from an interactive bash, the terminal closed", true, "nohup", SIGHUP,
       "started with SIGHUP ignored (as nohup does) - left ignored: a closed terminal does not "
       "stop this daemon, SIGTERM does"},
      // A shell without job control ignores SIGINT in what it starts with &.
      {"& from a script, then Ctrl-C", false, "", SIGINT,
       "started with SIGINT ignored (as a background job) - left ignored: Ctrl-C does not stop "
       "this daemon, SIGTERM does"},
  };
  for (const IgnoredAtStart& c : cases) {
    SCOPED_TRACE(c.name);
    check_ignored_at_start(c);
  }
}

/// Appends the program's name and whether it could open a controlling terminal to `record`,
/// then runs `then`.
std::string terminal_recorder(const std::string& name, const fs::path& record,
                              const std::string& then) {
  return "if (: < /dev/tty) 2>/dev/null; then t=terminal; else t=none; fi\n"
         "echo \"" + name + " $t\" >> '" + record.string() + "'\n" + then + "\n";
}

TEST(ServeByHand, NothingStartedForJobsOrPoolsHasTheTerminalTheDaemonWasStartedOn) {
  // The daemon leads the session of the terminal it was typed into; a pipe job (and the
  // wrapper it runs under), git and the compiler's version check are not in it: a prompt there
  // fails at once, and nothing they print reaches the person's terminal. A terminal job has its
  // own terminal.
  Subreaper adopt;
  TempDir home;
  TempDir tools;
  const fs::path bin = tools / "bin";
  const fs::path record = tools / "record";
  const auto git = core::sys::find_program("git", core::sys::search_path_of(std::nullopt));
  ASSERT_TRUE(git);
  write_script(bin / "git", terminal_recorder("git", record, "exec " + *git + " \"$@\""));
  write_script(bin / "rustc", terminal_recorder("rustc", record, "echo 'rustc 1.80.0 (stub)'"));
  // The login shell gives the jobs and the version check a PATH with the stubs first.
  const fs::path login = tools / "login.sh";
  write_script(login, "while [ $# -gt 0 ] && [ \"$1\" != -c ]; do shift; done\nPATH='" +
                          bin.string() + ":/usr/bin:/bin'\nexport PATH\nexec /bin/sh \"$@\"\n");
  const char* path = std::getenv("PATH");
  Terminal tty;
  Daemon d(home.path(), tty,
           {{"SHELL", login.string()},
            {"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  ctl::WorkspaceInit init;
  init.repo = "pool";
  ASSERT_TRUE(c.send(init));
  ASSERT_TRUE(c.find<ctl::WorkspaceReady>(60s)) << d.log();
  const std::string probe =
      "if (: < /dev/tty) 2>/dev/null; then echo 'has a terminal'; else echo 'no terminal'; fi; "
      "{ echo \"$0 wrote here\" > /dev/tty; } 2>/dev/null; exit 0";
  struct Case {
    const char* name;
    bool pty;
    std::string out;  ///< what the job's lane shows
  };
  const Case cases[] = {
      {"a-pipe-job", false, "no terminal\n"},
      {"a-terminal-job", true, "has a terminal\r\na-terminal-job wrote here\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ctl::JobSubmit j = job(k.name, {"/bin/sh", "-c", probe, k.name});
    if (k.pty) j.pty = proto::jobs::PtySize{80, 24};
    ASSERT_TRUE(c.send(j));
    auto accepted = c.find<ctl::JobAccepted>();
    ASSERT_TRUE(accepted) << d.log();
    auto exited = c.find<ctl::JobExit>(30s);
    ASSERT_TRUE(exited) << d.log();
    EXPECT_EQ(exited->status.code, 0);
    const std::string& lane = c.lane(accepted->out_lane);
    EXPECT_TRUE(c.read_until([&] { return lane.size() >= exited->out_bytes; }));
    EXPECT_EQ(lane, k.out);
    EXPECT_EQ(count_of(tty.output(), std::string(k.name) + " wrote here"), 0u) << tty.output();
  }
  const std::string runs = slurp(record);
  EXPECT_GE(count_of(runs, "git "), 1u) << runs;
  EXPECT_GE(count_of(runs, "rustc "), 1u) << runs;
  EXPECT_EQ(count_of(runs, " terminal"), 0u) << runs;
}

}  // namespace
}  // namespace merovane::testing
