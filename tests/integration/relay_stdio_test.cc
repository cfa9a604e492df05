// relay-stdio against a stand-in daemon: what it sends first, how it copies, how it ends.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent/relay/relay.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/unix_socket.h"

namespace merovane::testing {
namespace {

// Said once, with the socket and what to start: the worker's unit for the user's own home, a
// daemon of its own for any other.
TEST(RelayStdio, NoDaemonIsStatus70WithTheSocketPathAndWhatToStart) {
  TempDir dir;
  const fs::path own = dir.path() / ".merovane";
  const fs::path other = dir.path() / "other";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    fs::path home;
    std::string remedy;
  };
  const Case cases[] = {
      {"the user's own home", {{"MEROVANE_HOME", {}}, {"HOME", dir.path().string()}}, own,
       "start the worker: systemctl --user start merovane-worker.service"},
      {"another home", {{"MEROVANE_HOME", other.string()}, {"HOME", dir.path().string()}}, other,
       "start a daemon for this home: MEROVANE_HOME=" + other.string() + " merovaned serve"},
  };
  for (const auto& c : cases) {
    auto r = run({MEROVANED_PATH, "relay-stdio"}, c.env);
    EXPECT_EQ(r.status, 70) << c.name;
    EXPECT_EQ(r.err, "merovaned relay: daemon not reachable at " +
                         daemon_socket(c.home).string() + ": No such file or directory - " +
                         c.remedy + "\n")
        << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
}

TEST(RelayStdio, GatePrefaceComesFirstThenTheClientBytes) {
  TempDir home;
  auto input = home.path() / "in";
  std::ofstream(input) << "hello bytes";
  auto preface = *agent::relay::gate_preface("alice");
  std::string got;
  {
    FakeDaemon fake(daemon_socket(home.path()),
                    [&](int fd) { got = read_n(fd, preface.size() + 11); });
    auto r = run({MEROVANED_PATH, "relay-stdio"},
                 {{"MEROVANE_HOME", home.path().string()}, {"MEROVANE_GATE_MEMBER", "alice"}},
                 input.string());
    EXPECT_EQ(r.status, 0) << r.err;  // standard input ended first
  }
  std::string want(preface.begin(), preface.end());
  // Length 22 = payload 21 + the lane byte; lane 0; {"t":"gate","member":"alice"}.
  EXPECT_EQ(want, std::string("\x00\x00\x00\x16\x00\x82\xa1t\xa4gate\xa6member\xa5"
                              "alice", 26));
  EXPECT_EQ(got, want + "hello bytes");
}

TEST(RelayStdio, NoMemberMeansNoPreface) {
  TempDir home;
  auto input = home.path() / "in";
  std::ofstream(input) << "raw";
  std::string got;
  {
    FakeDaemon fake(daemon_socket(home.path()), [&](int fd) { got = read_n(fd, 3); });
    auto r = run({MEROVANED_PATH, "relay-stdio"},
                 {{"MEROVANE_HOME", home.path().string()}, {"MEROVANE_GATE_MEMBER", ""}},
                 input.string());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(got, "raw");
}

TEST(RelayStdio, DaemonClosingEndsWithEverythingFlushed) {
  TempDir home;
  // Standard input stays open and silent: a FIFO whose writer never writes.
  auto fifo = home.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int hold = ::open(fifo.c_str(), O_RDWR);
  std::string payload(100000, 'z');
  RunResult r;
  {
    FakeDaemon fake(daemon_socket(home.path()),
                    [&](int fd) { (void)!::write(fd, payload.data(), payload.size()); });
    r = run({MEROVANED_PATH, "relay-stdio"}, {{"MEROVANE_HOME", home.path().string()}},
            fifo.string());
  }
  ::close(hold);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, payload);
}

TEST(RelayStdio, ClosedStandardOutputIsStatus75) {
  TempDir home;
  auto fifo = home.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int hold = ::open(fifo.c_str(), O_RDWR);
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ::close(out_pipe[0]);  // nobody reads what the relay writes
  std::string payload(1000, 'y');
  FakeDaemon fake(daemon_socket(home.path()), [&](int fd) {
    (void)!::write(fd, payload.data(), payload.size());
    read_n(fd, 1);  // keep the connection until the relay is gone
  });
  auto err_path = home.path() / "err";
  StartOptions o;
  o.env = make_env({{"MEROVANE_HOME", home.path().string()}});
  o.stdin_path = fifo.string();
  o.stdout_fd = out_pipe[1];
  o.stderr_path = err_path;
  pid_t pid = start_process({MEROVANED_PATH, "relay-stdio"}, o);
  ASSERT_GT(pid, 0);
  ::close(out_pipe[1]);
  EXPECT_EQ(wait_exit(pid), 75);
  ::close(hold);
  EXPECT_NE(slurp(err_path).find("merovaned relay: relay down: "), std::string::npos)
      << slurp(err_path);
}

TEST(RelayStdio, ASocketServedByAnotherUserGetsNoByte) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to bind a socket as nobody";
  // The run directory as a daemon under a loose umask left it: another local user renamed the
  // daemon's socket away and bound its own at the same path.
  TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / "run");
  for (const fs::path& p : {dir.path(), home}) ::chmod(p.c_str(), 0755);
  ::chmod((home / "run").c_str(), 0777);
  const fs::path sock = daemon_socket(home);
  const fs::path ready = dir.path() / "ready";
  const fs::path heard = dir.path() / "heard";
  const std::string impostor =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.bind(sys.argv[1])\n"
      "s.listen(4)\n"
      "open(sys.argv[2],'w').close()\n"
      "c,_=s.accept()\n"
      "n=0\n"
      "while True:\n"
      "  b=c.recv(4096)\n"
      "  if not b: break\n"
      "  n+=len(b)\n"
      "open(sys.argv[3],'w').write(str(n))\n";
  ::chmod(dir.path().c_str(), 0777);  // for the impostor's two marker files
  pid_t pid = spawn({"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                     "/usr/bin/python3", "-c", impostor, sock.string(), ready.string(),
                     heard.string()},
                    make_env(), dir.path() / "impostor.out", dir.path() / "impostor.err");
  ASSERT_GT(pid, 0);
  // Ends the impostor when the test stops early; it is reaped below otherwise.
  struct EndImpostor {
    pid_t pid;
    ~EndImpostor() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } end{pid};
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << slurp(dir.path() / "impostor.err");

  const fs::path input = dir.path() / "in";
  std::ofstream(input) << "hello, the client's first bytes";
  auto r = run({MEROVANED_PATH, "relay-stdio"},
               {{"MEROVANE_HOME", home.string()}, {"MEROVANE_GATE_MEMBER", "alice"}},
               input.string());
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("merovaned relay: " + sock.string() + " is served by uid "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("refusing to relay to another user's process"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  // The relay is gone, its connection closed: the impostor writes the count of what it received
  // and ends. Its file exists before the count is in it, so the count is read after the end.
  const int impostor_status = wait_exit(pid);
  ASSERT_EQ(impostor_status, 0) << slurp(dir.path() / "impostor.err");
  end.pid = -1;
  EXPECT_EQ(slurp(heard), "0") << "neither the gate preface nor the client's bytes";
}

}  // namespace
}  // namespace merovane::testing
