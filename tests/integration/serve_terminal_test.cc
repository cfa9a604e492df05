// `merovaned serve` as a person runs it: typed in a terminal (the daemon leads the terminal's
// session, in its foreground), with start-up files that greet, export what jobs need and leave a
// helper behind, and stopped with Ctrl-C or by closing the terminal. And a daemon still reading
// the login shell's environment, as status, pause and resume and a client meet it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// Past this a client that is not welcomed never will be by a daemon that reads its login shell
/// as it should: far above a login shell's start on a loaded machine, far below the capture's
/// bound the daemons here are given.
constexpr auto kWelcomeWait = 20s;

void write_shell_stub(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

/// A login shell held at its start until the test writes to `fifo`: a profile that takes its
/// time. It says it began by making `started`.
void write_held_shell(const fs::path& shell, const fs::path& started, const fs::path& fifo) {
  ::mkfifo(fifo.c_str(), 0600);
  write_shell_stub(shell, ": > '" + started.string() + "'\nread go < '" + fifo.string() +
                              "'\nexec /bin/sh \"$@\"");
}

/// Lets a shell or job waiting on `fifo` go on.
void release_fifo(const fs::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

/// Waits for the job's exit; its code, with its standard output in `out`.
std::optional<int> job_end(WireClient& c, const ctl::JobAccepted& accepted, std::string* out) {
  auto exited = c.find<ctl::JobExit>(30s);
  if (!exited) return std::nullopt;
  if (!c.read_until([&] { return c.lane(accepted.out_lane).size() >= exited->out_bytes; })) {
    return std::nullopt;
  }
  *out = c.lane(accepted.out_lane);
  return exited->status.code;
}

TEST(ServeOnATerminal, JobsGetTheLoginEnvironmentWhateverTheStartUpFilesPrintOrLeaveBehind) {
  Subreaper adopt;
  TempDir tools;
  TempDir no_cuda;
  struct Case {
    const char* name;
    std::string shell;
    /// Start-up files in the home: name and text.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> job;
    std::string out;        ///< what the job prints
    bool greets = false;    ///< the daemon warns that the login shell printed
    fs::path helper_pid;    ///< where the shell leaves the pid of the helper it leaves behind
  };
  const fs::path greets_path_first = tools / "greets-then-path-first.sh";
  // dash lists PATH first: the greeting comes right before it.
  write_shell_stub(greets_path_first,
                   "echo 'Welcome back!'\nexec env -i PATH=/usr/bin:/bin FOO=from-stub /bin/sh "
                   "-c \"$4\"");
  const fs::path leaves_helper = tools / "leaves-helper.sh";
  const fs::path helper_pid = tools / "helper.pid";
  write_shell_stub(leaves_helper, "export FOO=from-stub\nsleep 300 &\necho $! > '" +
                                      helper_pid.string() + "'\nexec /bin/sh -c \"$4\"");
  const Case cases[] = {
      {"bash: a .profile that exports, a .bashrc that greets",
       "/bin/bash",
       {{".profile", "export FOO=from-profile\n. \"$HOME/.bashrc\"\n"},
        {".bashrc", "echo 'Welcome back!'\n"}},
       {"sh", "-c", "echo \"$FOO\""},
       "from-profile\n",
       true,
       {}},
      {"a greeting right before PATH",
       greets_path_first.string(),
       {},
       {"sh", "-c", "echo \"$FOO $PATH\""},
       "from-stub /usr/bin:/bin\n",
       true,
       {}},
      {"a helper left holding the output",
       leaves_helper.string(),
       {},
       {"sh", "-c", "echo \"$FOO\""},
       "from-stub\n",
       false,
       helper_pid},
  };
  for (const bool on_terminal : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on_terminal ? ", on a terminal" : ", without one"));
      std::error_code ec;
      fs::remove(helper_pid, ec);
      TempDir home;
      for (const auto& [name, text] : c.files) std::ofstream(home / name) << text;
      Terminal tty;
      const EnvOverrides env{{"SHELL", c.shell},
                             {"MEROVANE_LOGIN_SHELL_MS", "60000"},
                             {"MEROVANE_CUDA_ROOTS", no_cuda.path().string()}};
      std::unique_ptr<Daemon> d = on_terminal ? std::make_unique<Daemon>(home.path(), tty, env)
                                              : std::make_unique<Daemon>(home.path(), env);
      ASSERT_TRUE(d->wait_ready()) << d->log();
      WireClient client = WireClient::over_socket(d->socket());
      ASSERT_TRUE(client.send(hello()));
      // Every case is told, even where one fails.
      if (!client.recv_as<ctl::Welcome>(kWelcomeWait)) {
        ADD_FAILURE() << "not welcomed within " << kWelcomeWait.count() << " s\n" << d->log();
        continue;
      }
      if (!c.helper_pid.empty()) {
        // The census is over: what its shell left behind is gone with it.
        ASSERT_TRUE(fs::exists(c.helper_pid));
        std::ifstream in(c.helper_pid);
        pid_t helper = 0;
        ASSERT_TRUE(in >> helper);
        const bool gone = wait_gone(helper, 10s);
        if (!gone) ::kill(helper, SIGKILL);
        EXPECT_TRUE(gone) << "the login shell's helper outlived the census";
      }
      ASSERT_TRUE(client.send(job("env", c.job)));
      auto accepted = client.recv_as<ctl::JobAccepted>();
      ASSERT_TRUE(accepted) << d->log();
      std::string out;
      EXPECT_EQ(job_end(client, *accepted, &out), 0) << client.lane(accepted->err_lane);
      EXPECT_EQ(out, c.out);
      const std::string log = d->log();
      EXPECT_EQ(count_of(log, "login env resolution failed"), 0u) << log;
      EXPECT_EQ(count_of(log, "the login shell printed text"),
                c.greets ? 1u : 0u)
          << log;
    }
  }
}

/// `env -0` output as name and value, each byte for byte.
std::map<std::string, std::string> env_of_dump(const std::string& dump) {
  std::map<std::string, std::string> env;
  std::string_view rest = dump;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) env[std::string(piece.substr(0, eq))] = piece.substr(eq + 1);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return env;
}

/// The peak of the process's resident memory, in KiB (VmHWM).
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST(ServeOnATerminal, EveryVariableTheStartUpFilesLeaveReachesJobsByteForByte) {
  // bash's start-up files as people have them. Each case's files write the environment they
  // leave to "seen" as their last step (as the shell's command then has it): every variable
  // there reaches a job unchanged, and nothing the daemon's reading of it added does.
  Subreaper adopt;
  TempDir no_cuda;
  const std::string seen = "env -0 > \"$HOME/seen\"\n";
  const std::string profile =
      "export FROM_PROFILE=yes\nexport HIGH=\"$(printf 'caf\\351')\"\n"
      // Other values than the daemon's own, which a job would otherwise get.
      "export SHELL=/usr/bin/bash PATH=/usr/local/bin:/usr/bin:/bin\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    /// A line the log must hold: where the environment came from.
    std::string told;
    bool prints = false;  ///< the daemon warns that the login shell printed
  };
  const Case cases[] = {
      {"a window title set before every command",
       {{".profile", profile + ". \"$HOME/.bashrc\"\n"},
        {".bashrc", "trap 'printf \"\\033]0;%s\\007\" \"$BASH_COMMAND\"' DEBUG\n" + seen}},
       "jobs start from the interactive login shell's environment",
       true},
      {"a .bashrc that execs tmux in interactive shells",
       {{".profile", profile + ". \"$HOME/.bashrc\"\n" + seen},
        {".bashrc", "case $- in *i*) ;; *) return ;; esac\n"
                    "[ -n \"$PS1\" ] && [ -z \"$TMUX\" ] && exec \"$HOME/tmux\"\n"},
        // What tmux says without a terminal.
        {"tmux", "#!/bin/sh\necho 'open terminal failed: not a terminal' >&2\nexit 1\n"}},
       "the interactive login shell gave no environment - jobs start from the login shell's "
       "without -i",
       false},
      {"a profile that prints 128 MiB",
       {{".profile", profile + "head -c 134217728 /dev/zero\n" + seen}},
       "jobs start from the interactive login shell's environment",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    for (const auto& [name, text] : c.files) {
      std::ofstream(home / name) << text;
      ::chmod((home / name).c_str(), 0755);
    }
    Terminal tty;
    Daemon d(home.path(), tty,
             {{"SHELL", "/bin/bash"},
              {"PATH", "/usr/bin:/bin"},
              {"MEROVANE_LOGIN_SHELL_MS", "60000"},
              {"MEROVANE_CUDA_ROOTS", no_cuda.path().string()}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient client = WireClient::over_socket(d.socket());
    ASSERT_TRUE(client.send(hello()));
    ASSERT_TRUE(client.recv_as<ctl::Welcome>(kWelcomeWait)) << d.log();
    // The census is over: what it kept of the shell's output is in its peak.
    const std::uint64_t peak_kib = peak_rss_kib(d.pid());
    ASSERT_TRUE(client.send(job("env", {"env", "-0"})));
    auto accepted = client.recv_as<ctl::JobAccepted>();
    ASSERT_TRUE(accepted) << d.log();
    std::string out;
    EXPECT_EQ(job_end(client, *accepted, &out), 0) << client.lane(accepted->err_lane);
    const auto job_env = env_of_dump(out);
    const auto value_of = [&](const std::string& name) {
      const auto at = job_env.find(name);
      return at == job_env.end() ? std::string("(unset)") : at->second;
    };
    EXPECT_EQ(value_of("FROM_PROFILE"), "yes");
    EXPECT_EQ(value_of("HIGH"), "caf\xe9");
    const auto left = env_of_dump(slurp(home / "seen"));
    EXPECT_FALSE(left.empty()) << "no start-up file got as far as its last line";
    // What the shell keeps for itself, and what a job's start sets of its own.
    const std::set<std::string> own = {"_", "PWD", "OLDPWD", "SHLVL", "MEROVANE_HOME",
                                       "_MEROVANE_SAFEGUARD", "CARGO_BUILD_JOBS"};
    for (const auto& [name, value] : left) {
      if (own.contains(name)) continue;
      const auto got = job_env.find(name);
      EXPECT_TRUE(got != job_env.end() && got->second == value)
          << name << ": the start-up files left \"" << value << "\", the job got "
          << (got == job_env.end() ? std::string("nothing") : "\"" + got->second + "\"");
    }
    for (const auto& [name, value] : job_env) {
      EXPECT_EQ(name.find("MEROVANE_CENSUS"), std::string::npos) << name << "=" << value;
    }
    const std::string log = d.log();
    EXPECT_EQ(count_of(log, "login env resolution failed"), 0u) << log;
    EXPECT_EQ(count_of(log, "no NAME=value"), 0u) << log;
    EXPECT_EQ(count_of(log, c.told), 1u) << log;
    EXPECT_EQ(value_of("SHELL"), "/usr/bin/bash");
    EXPECT_EQ(count_of(log, "the login shell printed text"), c.prints ? 1u : 0u) << log;
    // Counted, not kept: far below what the profile printed.
    EXPECT_LT(peak_kib, 64u << 10) << "peak resident memory";
  }
}

TEST(ServeOnATerminal, CtrlCAndAClosedTerminalStopItAsSIGTERMDoes) {
  Subreaper adopt;
  struct Case {
    const char* name;
    bool hang_up;         ///< close the terminal; else type Ctrl-C
    bool twice;           ///< Ctrl-C again once the drain runs: the end comes at once
  };
  const Case cases[] = {
      {"Ctrl-C", false, false},
      {"the terminal closed", true, false},
      {"Ctrl-C twice", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir scratch;
    const fs::path go = scratch / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    Terminal tty;
    Daemon d(home.path(), tty);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient client = connect_ready(d);
    ASSERT_TRUE(client.send(shell_job("held", "read x < '" + go.string() + "'; echo done; exit 7")));
    auto accepted = client.recv_as<ctl::JobAccepted>();
    ASSERT_TRUE(accepted) << d.log();
    if (c.hang_up) {
      tty.hang_up();
    } else {
      ASSERT_TRUE(tty.type("\x03"));
    }
    // The drain is under way once a heartbeat says so; a daemon killed outright ends the stream.
    bool draining = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!draining) {
      auto m = client.recv_before(until);
      if (!m) break;
      if (auto* hb = std::get_if<ctl::Heartbeat>(&*m)) draining = hb->admission == ctl::Admission::drain;
    }
    if (!draining) {
      ADD_FAILURE() << "no drain: " << (client.eof() ? "the connection ended" : "no heartbeat said so")
                    << ", the daemon ended with " << d.exit_status() << "\n"
                    << d.log();
      release_fifo(go);
      continue;
    }
    if (c.twice) {
      ASSERT_TRUE(tty.type("\x03"));
      EXPECT_EQ(d.exit_status(), 0) << d.log();
      EXPECT_NE(d.log().find("second SIGINT during the drain - exiting now"), std::string::npos)
          << d.log();
      release_fifo(go);  // the job it left running ends by itself
      continue;
    }
    release_fifo(go);
    std::string out;
    EXPECT_EQ(job_end(client, *accepted, &out), 7) << d.log();
    EXPECT_EQ(out, "done\n");
    EXPECT_EQ(d.exit_status(), 0) << d.log();
    EXPECT_TRUE(fs::exists(job_dir(home.path(), "held") / "exit.json"));
    if (!c.hang_up) {
      EXPECT_NE(d.log().find("SIGINT: draining"), std::string::npos) << d.log();
    }
  }
}

TEST(ServeStarting, StatusPauseAndResumeTellADaemonReadingTheLoginShell) {
  TempDir home;
  {
    // An earlier clean stop leaves its snapshot behind, which says stopped.
    Daemon before(home.path());
    ASSERT_TRUE(before.wait_ready()) << before.log();
    WireClient c = connect_ready(before, Ready::kWelcomed);
    ASSERT_EQ(before.stop(), 0) << before.log();
  }
  TempDir tools;
  const fs::path shell = tools / "held.sh";
  const fs::path started = tools / "started";
  const fs::path go = tools / "go";
  write_held_shell(shell, started, go);
  Daemon d(home.path(), {{"SHELL", shell.string()},
                         {"MEROVANE_LOGIN_SHELL_MS", "600000"},
                         {"MEROVANE_STOP_ALL_HANDSHAKE_MS", "3000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << d.log();
  const EnvOverrides verb_env{{"MEROVANE_HOME", home.path().string()}};
  const std::string doing = "\\(reading the login shell's environment, [0-9]+ s so far\\)";
  struct Case {
    std::vector<std::string> args;
    std::string out;  ///< a regular expression for all of standard output
  };
  const Case cases[] = {
      {{"status"},
       "this worker: on\ndaemon: starting v[0-9.]+ " + doing +
           " - clients are welcomed once it has read it\n"},
      {{"status", "--porcelain"}, "mode=on .* daemon=starting .*\n"},
      {{"pause", "--now"},
       "merovaned: off - this machine refuses new merovane work\nmerovaned: daemon starting " +
           doing + " - no job runs yet, nothing to stop\n"},
      {{"resume"},
       "merovaned: accepting work again\nmerovaned: daemon starting " + doing +
           " - it takes work once it has read it\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{MEROVANED_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    RunResult r = run(argv, verb_env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // Once the shell answers, the daemon welcomes, and status says it serves.
  release_fifo(go);
  WireClient c = connect_ready(d, Ready::kWelcomed);
  RunResult r = run({MEROVANED_PATH, "status"}, verb_env);
  EXPECT_NE(r.out.find("daemon: serving v"), std::string::npos) << r.out;
}

TEST(ServeStarting, AConnectionAcceptedWhileTheCensusRunsIsAnsweredBeforeAStop) {
  // The stop ends the census, whichever program it waits on; the connection it held is then
  // welcomed, and the job it sent with its hello is refused as the drain refuses, before the
  // daemon ends.
  Subreaper adopt;
  TempDir tools;
  TempDir no_cuda;
  const fs::path started = tools / "started";
  const fs::path held_shell = tools / "held.sh";
  write_held_shell(held_shell, started, tools / "go");
  // A compiler whose version takes its time (a toolchain manager at work), found on the PATH the
  // login shell gives.
  const fs::path bin = tools / "bin";
  write_shell_stub(bin / "rustc", ": > '" + started.string() + "'\nexec sleep 600");
  const fs::path slow_compiler_shell = tools / "slow-compiler.sh";
  write_shell_stub(slow_compiler_shell,
                   "export PATH='" + bin.string() + ":/usr/bin:/bin'\nexec /bin/sh -c \"$4\"");
  struct Case {
    const char* name;
    fs::path shell;
    EnvOverrides gate = {};
    /// The daemon takes the connection before the stop; else it is still in the socket's queue.
    bool taken_before = true;
  };
  const Case cases[] = {
      {"the login shell", held_shell},
      {"the compiler's version", slow_compiler_shell},
      // The stopped census ends only after the drain asks for the last answers: the connection's
      // opening is still under way then, and is waited for.
      {"an opening that outlasts the stop's start", held_shell,
       {{"MEROVANE_CENSUS_AFTER_LAST_ANSWERS", "1"}}},
      // Connected, but not yet taken by the daemon when it stops.
      {"a connection still in the socket's queue", held_shell,
       {{"MEROVANE_ACCEPT_ONLY_AT_THE_END", "1"}}, false},
  };
  constexpr int kRounds = 3;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::error_code ec;
      fs::remove(started, ec);
      TempDir home;
      EnvOverrides env{{"SHELL", c.shell.string()},
                       {"MEROVANE_LOGIN_SHELL_MS", "600000"},
                       {"MEROVANE_CUDA_ROOTS", no_cuda.path().string()}};
      env.insert(c.gate.begin(), c.gate.end());
      Daemon d(home.path(), env);
      ASSERT_TRUE(d.wait_ready()) << d.log();
      ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << d.log();
      WireClient client = WireClient::over_socket(d.socket());
      ASSERT_TRUE(client.ok());
      std::vector<std::uint8_t> both;
      for (const ctl::Control& m :
           {ctl::Control(hello()), ctl::Control(shell_job("sent", "exit 0"))}) {
        const auto payload = ctl::write_control(m);
        ASSERT_TRUE(proto::frame::encode(0, payload, both));
      }
      ASSERT_TRUE(client.send_raw(both));
      // Accepted: nothing waits in the socket's queue any more, this connection (and the one
      // wait_ready made) included.
      if (c.taken_before) {
        ASSERT_TRUE(eventually([&] { return connections_waiting(d.socket()) == 0; })) << d.log();
      }
      ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
      EXPECT_TRUE(client.recv_as<ctl::Welcome>()) << d.log();
      // The first heartbeat leaves before any request is handled, and tells whether the
      // presence signals had been sampled yet.
      auto first = client.recv_as<ctl::Heartbeat>();
      EXPECT_TRUE(first) << d.log();
      auto refused = client.find<ctl::JobRejected>();
      EXPECT_TRUE(refused) << d.log();
      if (first && refused) {
        EXPECT_EQ(refused->job_id, "sent");
        EXPECT_EQ(refused->code, ctl::MachineCode::admission_paused);
        // A stopping daemon refuses as it restarts; only signals not sampled yet, whose hard
        // gate admission checks first, refuse before that, and never once they are sampled.
        const std::string warming_up = "signals warming up";
        const bool unsampled = std::find(first->reasons.begin(), first->reasons.end(),
                                         warming_up) != first->reasons.end();
        if (!unsampled || refused->reason != warming_up) {
          EXPECT_EQ(refused->reason,
                    "worker is restarting (drain): finishing running jobs, accepting none")
              << "the first heartbeat's reasons: " << ::testing::PrintToString(first->reasons);
        }
      }
      EXPECT_EQ(d.exit_status(), 0) << d.log();
      // The stop ended the census at once: the connection's answers left within the drain's
      // own wait for them, long before the census would have ended.
      EXPECT_EQ(count_of(d.log(), "connections whose last answers had not left at exit"), 0u)
          << d.log();
    }
  }
}

}  // namespace
}  // namespace merovane::testing
