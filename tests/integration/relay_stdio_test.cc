// relay-stdio against a stand-in daemon: what it sends first, how it copies, how it ends.
#include <gtest/gtest.h>

#include "agent/relay/relay.h"
#include "tests/integration/daemon_harness.h"

namespace merovane::testing {
namespace {

/// A listener on a home's socket path that accepts one connection and runs `serve` on it.
class FakeDaemon {
 public:
  FakeDaemon(const fs::path& home, std::function<void(int)> serve) {
    fs::create_directories(home / "run");
    auto path = home / "run" / "merovaned.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    thread_ = std::thread([this, serve] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) {
        serve(fd);
        ::close(fd);
      }
    });
  }
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

std::string read_n(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(RelayStdio, NoDaemonIsStatus70WithTheSocketPath) {
  TempHome home;
  auto r = run({MEROVANED_PATH, "relay-stdio"}, {{"MEROVANE_HOME", home.path.string()}});
  EXPECT_EQ(r.status, 70);
  EXPECT_NE(r.err.find("merovaned: merovaned relay: daemon not reachable at " +
                       (home.path / "run" / "merovaned.sock").string() + ": "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST(RelayStdio, GatePrefaceComesFirstThenTheClientBytes) {
  TempHome home;
  auto input = home.path / "in";
  std::ofstream(input) << "hello bytes";
  auto preface = *agent::relay::gate_preface("alice");
  std::string got;
  {
    FakeDaemon fake(home.path, [&](int fd) { got = read_n(fd, preface.size() + 11); });
    auto r = run({MEROVANED_PATH, "relay-stdio"},
                 {{"MEROVANE_HOME", home.path.string()}, {"MEROVANE_GATE_MEMBER", "alice"}},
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
  TempHome home;
  auto input = home.path / "in";
  std::ofstream(input) << "raw";
  std::string got;
  {
    FakeDaemon fake(home.path, [&](int fd) { got = read_n(fd, 3); });
    auto r = run({MEROVANED_PATH, "relay-stdio"},
                 {{"MEROVANE_HOME", home.path.string()}, {"MEROVANE_GATE_MEMBER", ""}},
                 input.string());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(got, "raw");
}

TEST(RelayStdio, DaemonClosingEndsWithEverythingFlushed) {
  TempHome home;
  // Standard input stays open and silent: a FIFO whose writer never writes.
  auto fifo = home.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int hold = ::open(fifo.c_str(), O_RDWR);
  std::string payload(100000, 'z');
  RunResult r;
  {
    FakeDaemon fake(home.path, [&](int fd) { (void)!::write(fd, payload.data(), payload.size()); });
    r = run({MEROVANED_PATH, "relay-stdio"}, {{"MEROVANE_HOME", home.path.string()}},
            fifo.string());
  }
  ::close(hold);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, payload);
}

TEST(RelayStdio, ClosedStandardOutputIsStatus75) {
  TempHome home;
  auto fifo = home.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int hold = ::open(fifo.c_str(), O_RDWR);
  int out_pipe[2];
  ASSERT_EQ(::pipe(out_pipe), 0);
  ::close(out_pipe[0]);  // nobody reads what the relay writes
  std::string payload(1000, 'y');
  FakeDaemon fake(home.path, [&](int fd) {
    (void)!::write(fd, payload.data(), payload.size());
    read_n(fd, 1);  // keep the connection until the relay is gone
  });
  auto env = make_env({{"MEROVANE_HOME", home.path.string()}});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, fifo.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  auto err_path = home.path / "err";
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  std::vector<char*> a{const_cast<char*>(MEROVANED_PATH), const_cast<char*>("relay-stdio"), nullptr};
  std::vector<char*> e;
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, MEROVANED_PATH, &fa, nullptr, a.data(), e.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  EXPECT_EQ(wait_exit(pid), 75);
  ::close(hold);
  EXPECT_NE(slurp(err_path).find("merovaned relay: relay down: "), std::string::npos)
      << slurp(err_path);
}

}  // namespace
}  // namespace merovane::testing
