// The daemon's claim on its home: lock, socket, status snapshot, and the peer check.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

TEST(ServeStart, SecondServeOnTheHomeRefusesWithTheLockText) {
  TempDir home;
  Daemon first(home.path());
  ASSERT_TRUE(first.wait_ready()) << first.log();
  auto second = run({MEROVANED_PATH, "serve"},
                    {{"MEROVANE_HOME", home.path().string()}, {"MEROVANE_ALLOW_SIMULATE", "1"}});
  EXPECT_EQ(second.status, 70);
  EXPECT_NE(second.err.find("merovaned: another merovaned holds this home's lock - refusing to "
                            "steal its socket (" + first.socket().string() + ")"),
            std::string::npos)
      << second.err;
  // The first daemon keeps its socket.
  int fd = connect_unix(first.socket());
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(first.stop(), 0);
}

// Any process can flock the daemon's lock file: a job that escaped with it keeps every later
// daemon out. The refusal names that process, so that the user can end it, rather than a
// daemon that is not there; once it has gone, the daemon starts.
TEST(ServeStart, ALockHeldByAnotherProgramIsBlamedOnItsHolder) {
  struct Holder {
    const char* program;  ///< the name flock runs under, which the kernel keeps for it
    const char* shown;
  };
  const Holder holders[] = {
      {"flock", "flock"},
      {"fl\x1b[31mock", "fl\\u{1b}[31mock"},  // a name that would drive the terminal
  };
  Subreaper adopt;  // the holder's sleep, orphaned when the holder is ended
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.shown);
    TempDir home;
    fs::create_directories(home.path() / "run");
    const fs::path lock = home.path() / "run" / "merovaned.lock";
    const fs::path program = home.path() / h.program;
    fs::create_symlink("/usr/bin/flock", program);
    const pid_t holder =
        start_group_leader({program.string(), "-x", lock.string(), "sleep", "600"});
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(eventually([&] {
      const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);
      return taken;
    }));
    const EnvOverrides env = {{"MEROVANE_HOME", home.path().string()},
                              {"MEROVANE_ALLOW_SIMULATE", "1"}};
    RunResult refused = run({MEROVANED_PATH, "serve"}, env);
    EXPECT_EQ(refused.status, 70);
    EXPECT_EQ(refused.err, "merovaned: another process holds this home's lock " + lock.string() +
                               ": pid " + std::to_string(holder) + " (" + h.shown +
                               ") - end it to start merovaned here\n");
    EXPECT_FALSE(fs::exists(home.path() / "run" / "merovaned.sock"));

    end_group(holder);
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
}

/// Kills and reaps, when it goes out of scope, a child of the test (started by it, or adopted
/// as an orphan) that it has not reaped yet.
struct EndsAdopted {
  pid_t pid = -1;
  ~EndsAdopted() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The system names the process that took a lock, not the ones that hold it now: once the taker
// has ended (reaped or not), a child that inherited the descriptor keeps the home. The refusal
// says what is known instead of blaming a daemon that is not there, or an end that cannot be.
TEST(ServeStart, ALockWhoseTakerEndedNamesTheFileAndThePid) {
  Subreaper adopt;  // the child that keeps the lock comes here when its parents end
  for (const bool reaped : {true, false}) {
    SCOPED_TRACE(reaped ? "the taker reaped" : "the taker a zombie");
    TempDir home;
    fs::create_directories(home.path() / "run");
    const fs::path lock = home.path() / "run" / "merovaned.lock";
    const fs::path kept_by = home.path() / "kept-by.pid";
    const pid_t taker = start_process(
        {"flock", "-x", lock.string(), "sh", "-c", "sleep 600 & echo $! > " + kept_by.string()});
    ASSERT_GT(taker, 0);
    EndsAdopted taker_end{taker};
    ASSERT_TRUE(eventually([&] {
      siginfo_t info{};
      return ::waitid(P_PID, taker, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == taker;
    }));
    if (reaped) {
      ASSERT_EQ(wait_exit(taker), 0);
      taker_end.pid = -1;
    }
    EndsAdopted keeper;
    std::ifstream(kept_by) >> keeper.pid;
    ASSERT_GT(keeper.pid, 0);

    const EnvOverrides env = {{"MEROVANE_HOME", home.path().string()},
                              {"MEROVANE_ALLOW_SIMULATE", "1"}};
    RunResult refused = run({MEROVANED_PATH, "serve"}, env);
    EXPECT_EQ(refused.status, 70);
    EXPECT_EQ(refused.err, "merovaned: another process holds this home's lock " + lock.string() +
                               ": pid " + std::to_string(taker) +
                               " took it and has ended, and a process that inherited the lock "
                               "from it holds it still - end that one to start merovaned here\n");
    EXPECT_FALSE(fs::exists(home.path() / "run" / "merovaned.sock"));

    if (!reaped) {
      ASSERT_EQ(wait_exit(taker), 0);
      taker_end.pid = -1;
    }
    ::kill(keeper.pid, SIGKILL);
    ASSERT_TRUE(wait_gone(keeper.pid, std::chrono::seconds(10)));
    keeper.pid = -1;
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
}

TEST(ServeStart, AStaleSocketFileIsReplacedOwnerOnly) {
  TempDir home;
  fs::create_directories(home.path() / "run");
  auto sock = home.path() / "run" / "merovaned.sock";
  {
    int fd = listen_unix(sock, /*backlog=*/0);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the file stays, nothing answers
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.path() / "state" / "jobs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(d.stop(), 0);
}

TEST(ServeStart, ALiveSocketIsNeverStolen) {
  TempDir home;
  fs::create_directories(home.path() / "run");
  auto sock = home.path() / "run" / "merovaned.sock";
  // Something answers on the socket while nobody holds the lock (a daemon whose lock file was
  // deleted).
  int listener = listen_unix(sock, 8);
  ASSERT_GE(listener, 0);
  auto r = run({MEROVANED_PATH, "serve"}, {{"MEROVANE_HOME", home.path().string()}});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("merovaned: a live daemon answers on this socket - refusing to unlink it (" +
                       sock.string() + ")"),
            std::string::npos)
      << r.err;
  int fd = connect_unix(sock);
  EXPECT_GE(fd, 0);  // still ours
  ::close(fd);
  ::close(listener);
}

TEST(ServeStart, StatusSnapshotIsRewrittenEveryFewSeconds) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  auto path = home.path() / "worker_runtime.json";
  auto ts_of = [](const std::string& json) {
    auto at = json.find("\"ts\":");
    return at == std::string::npos ? std::string() : json.substr(at + 5, json.find(',', at) - at - 5);
  };
  std::string first;
  eventually([&] { return !(first = ts_of(slurp(path))).empty(); }, std::chrono::seconds(10),
             std::chrono::milliseconds(50));
  ASSERT_FALSE(first.empty());
  std::string json = slurp(path);
  EXPECT_EQ(json.rfind("{\"claimable\":", 0), 0u) << json;
  EXPECT_NE(json.find("\"schema\":1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string later = first;
  eventually([&] { return (later = ts_of(slurp(path))) != first; }, std::chrono::seconds(15),
             std::chrono::milliseconds(200));
  EXPECT_GT(std::stoull(later), std::stoull(first));
  EXPECT_EQ(d.stop(), 0);
}

/// Everything below `home` (itself included) that its group or others may write, with its mode;
/// `seen` counts what was looked at.
std::vector<std::string> loose_entries(const fs::path& home, std::size_t& seen) {
  std::vector<std::string> loose;
  auto look = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    ++seen;
    if ((st.st_mode & 022) != 0) loose.push_back(fmt::format("{:o} {}", st.st_mode & 07777, p.string()));
  };
  look(home);
  for (const auto& entry : fs::recursive_directory_iterator(home)) look(entry.path());
  return loose;
}

/// A daemon started under the file mode creation mask `mask`, as a shell or service manager
/// would start it.
std::unique_ptr<Daemon> daemon_under_umask(const fs::path& home, mode_t mask) {
  const mode_t kept = ::umask(mask);
  auto d = std::make_unique<Daemon>(home);
  ::umask(kept);
  return d;
}

TEST(ServeStart, UnderUmask000NothingItMakesIsGroupOrWorldWritable) {
  TempDir dir;
  // The daemon makes its home itself, with everything in it.
  const fs::path home = dir.path() / "h";
  std::unique_ptr<Daemon> d = daemon_under_umask(home, 0);
  ASSERT_TRUE(d->wait_ready()) << d->log();
  // A pool too: the work directory, the mirror and the worktree with git's own files.
  WireClient c = connect_ready(*d);
  ctl::WorkspaceInit init;
  init.repo = "p";
  ASSERT_TRUE(c.send(init));
  ASSERT_TRUE(c.find<ctl::WorkspaceReady>(std::chrono::seconds(60))) << d->log();
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "worker_runtime.json"); })) << d->log();

  std::size_t seen = 0;
  const std::vector<std::string> loose = loose_entries(home, seen);
  EXPECT_GT(seen, 20u) << "the walk saw the run, state and pool directories";
  EXPECT_TRUE(loose.empty()) << fmt::format("{}", fmt::join(loose, "\n"));
  EXPECT_EQ(d->stop(), 0);
}

TEST(ServeStart, JobsRunUnderTheUmaskServeWasStartedWithWhileItsOwnFilesStayOwnerOnly) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir dir;
    const fs::path home = dir.path() / "h";
    const fs::path work = dir.path() / "w";
    fs::create_directories(work);
    std::unique_ptr<Daemon> d = daemon_under_umask(home, mask);
    ASSERT_TRUE(d->wait_ready()) << d->log();
    WireClient c = connect_ready(*d);
    const std::string said = fmt::format("{:04o}", mask);
    const std::string mode = fmt::format("{:o}", 0666 & ~mask);
    struct Row {
      std::string id;
      bool terminal;
      std::string newline;
    };
    for (const Row& row : {Row{"piped", false, "\n"}, Row{"on-a-tty", true, "\r\n"}}) {
      ctl::JobSubmit s = shell_job(row.id, "umask; touch " + row.id + "; stat -c %a " + row.id);
      s.cwd = work.string();
      if (row.terminal) s.pty = proto::jobs::PtySize{80, 24};
      ASSERT_TRUE(c.send(s));
      auto acc = c.find<ctl::JobAccepted>();
      ASSERT_TRUE(acc) << d->log();
      auto ex = c.find<ctl::JobExit>();
      ASSERT_TRUE(ex) << d->log();
      EXPECT_EQ(ex->status.code, 0) << row.id;
      ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane).size() >= ex->out_bytes; }));
      EXPECT_EQ(c.lane(acc->out_lane), said + row.newline + mode + row.newline) << row.id;
      struct stat st {};
      ASSERT_EQ(::stat((work / row.id).c_str(), &st), 0) << row.id;
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << row.id;
      // What the daemon wrote for the job stays its own.
      ASSERT_EQ(::stat((job_dir(home, row.id) / "out.log").c_str(), &st), 0) << row.id;
      EXPECT_EQ(st.st_mode & 077, 0u) << row.id;
    }
    std::size_t seen = 0;
    const std::vector<std::string> loose = loose_entries(home, seen);
    EXPECT_GT(seen, 10u);
    EXPECT_TRUE(loose.empty()) << fmt::format("{}", fmt::join(loose, "\n"));
    EXPECT_EQ(d->stop(), 0);
  }
}

TEST(ServeStart, APeerOfAnotherUserGetsNoByte) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // Open the way for the other user, so that the daemon's own check is what refuses it.
  ::chmod(home.path().c_str(), 0755);
  ::chmod((home.path() / "run").c_str(), 0755);
  ::chmod(d.socket().c_str(), 0666);
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "s.settimeout(10)\n"
      "n=0\n"
      "while True:\n"
      "  b=s.recv(4096)\n"
      "  if not b: break\n"
      "  n+=len(b)\n"
      "print(n)\n";
  auto r = run({"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "/usr/bin/python3",
                "-c", client, d.socket().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n");
  auto log = d.log();
  EXPECT_NE(log.find("connection refused before the handshake"), std::string::npos) << log;
  EXPECT_NE(log.find("is not this daemon's uid 0 - refused"), std::string::npos) << log;
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace merovane::testing

namespace merovane::testing {
namespace {

TEST(ServeStart, EveryDescriptorOfTheDaemonIsCloseOnExec) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // A connection of our own, so that an accepted socket is among the descriptors.
  int fd = connect_unix(d.socket());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const fs::path fdinfo = fs::path("/proc") / std::to_string(d.pid()) / "fdinfo";
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(fdinfo)) {
    int n = std::stoi(entry.path().filename().string());
    if (n <= 2) continue;
    std::string info = slurp(entry.path());
    auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    std::string target = fs::read_symlink(fs::path("/proc") / std::to_string(d.pid()) / "fd" / std::to_string(n)).string();
    EXPECT_NE(flags & 02000000, 0u) << "descriptor " << n << " (" << target << ") is inherited by children";
    ++checked;
  }
  EXPECT_GE(checked, 3);  // at least the lock, the listener and the connection
  ::close(fd);
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace merovane::testing

namespace merovane::testing {
namespace {

/// Each thread of process `pid` with its blocked signals (SigBlk of its status).
std::vector<std::pair<std::string, std::uint64_t>> blocked_by_thread(pid_t pid) {
  std::vector<std::pair<std::string, std::uint64_t>> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string status = slurp(task.path() / "status");
    const std::size_t at = status.find("SigBlk:");
    if (at == std::string::npos) continue;  // ended meanwhile
    found.emplace_back(task.path().filename().string(),
                       std::stoull(status.substr(at + 7), nullptr, 16));
  }
  return found;
}

TEST(ServeStart, NoThreadOfTheDaemonCanTakeSigtermButTheOneWaitingForIt) {
  // Every thread it made while starting, serving a client and running a job holds SIGTERM
  // blocked; one delivered to any of them would end the process without its drain. Only the
  // signal thread takes it: the kernel unblocks it there while the thread waits for it.
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  ASSERT_TRUE(c.send(shell_job("masks", "echo ran")));
  ASSERT_TRUE(c.find<ctl::JobExit>()) << d.log();
  const fs::path tasks = fs::path("/proc") / std::to_string(d.pid()) / "task";
  const auto threads = blocked_by_thread(d.pid());
  EXPECT_GE(threads.size(), 4u);
  int waiting = 0;
  for (const auto& [tid, blocked] : threads) {
    if ((blocked & (std::uint64_t{1} << (SIGTERM - 1))) != 0) continue;
    const std::string syscall = slurp(tasks / tid / "syscall");
    if (syscall.starts_with(std::to_string(SYS_rt_sigtimedwait) + " ")) {
      ++waiting;
      continue;
    }
    ADD_FAILURE() << "thread " << tid << " takes SIGTERM: SigBlk " << std::hex << blocked
                  << ", in system call " << syscall;
  }
  EXPECT_EQ(waiting, 1) << "no thread waits for SIGTERM";
  EXPECT_EQ(d.stop(), 0) << d.log();
}

}  // namespace
}  // namespace merovane::testing
