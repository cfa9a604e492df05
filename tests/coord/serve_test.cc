// `serve` in-process: who gets a connection task, and the accept loop out of descriptors.
#include "coord/serve.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/unix_socket.h"

namespace merovane::coord::testing {
namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() { ::setenv("MEROVANE_HOME", home_.c_str(), 1); }
  ~ServeTest() override {
    // Serve's accept loop and the loops beside it run until the process ends: nothing to wait
    // for, and no link child to reap.
    rt_.stop(std::chrono::milliseconds(0));
    ::unsetenv("MEROVANE_HOME");
  }

  /// Starts serve with a connection task that keeps every connection until `release`.
  void start(Timing timing = Timing::fast()) {
    ServeOptions o;
    o.timing = timing;
    o.on_connection = [this](core::sys::UniqueFd fd, const core::paths::Paths&, LiveMap&) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(fd));
      ++served_;
    };
    asio::co_spawn(rt_.executor(), serve(std::move(o)), [this](std::exception_ptr, std::string e) {
      std::lock_guard lock(mu_);
      error_ = e;
    });
    ASSERT_TRUE(eventually([&] {
      int fd = merovane::testing::connect_unix(sock_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
    ASSERT_TRUE(eventually([&] { return served() == 1; }));
    release();
  }
  std::size_t served() {
    std::lock_guard lock(mu_);
    return served_;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.clear();
  }

  TempDir tmp_;
  fs::path home_ = tmp_ / "h";
  fs::path sock_ = home_ / "run" / "coord.sock";
  std::mutex mu_;
  std::vector<core::sys::UniqueFd> held_;
  std::size_t served_ = 0;
  std::string error_;
  Runtime rt_;
};

TEST_F(ServeTest, AnotherUsersConnectionGetsNoTask) {
  core::telemetry::ScopedCapture cap("merovane_coordinator=info");
  start();
  // Open the way to the socket as a mode mistake would: the uid check still turns it away.
  for (const fs::path& d : {tmp_.path(), home_, home_ / "run"}) {
    fs::permissions(d, fs::perms::all, fs::perm_options::add);
  }
  ::chmod(sock_.c_str(), 0666);
  auto other = merovane::testing::run(
      {"setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups", "--",
       "/usr/bin/python3", "-c",
       "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.connect(sys.argv[1])\n"
       "print('read', len(s.recv(100)))\n",
       sock_.string()});
  EXPECT_EQ(other.out, "read 0\n") << other.err;
  EXPECT_EQ(served(), 1u);
  bool warned = false;
  for (const auto& l : cap.lines()) warned = warned || l.find("connection of another user closed") != std::string::npos;
  EXPECT_TRUE(warned);
  // Our own uid is served as before.
  int fd = merovane::testing::connect_unix(sock_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(eventually([&] { return served() == 2; }));
  ::close(fd);
}

TEST_F(ServeTest, OutOfDescriptorsClientsAreServedLaterWithFewWarnings) {
  core::telemetry::ScopedCapture cap("merovane_coordinator=info");
  Timing t = Timing::fast();
  t.accept_retry = std::chrono::milliseconds(100);
  start(t);
  // Six clients in a process of their own, so their descriptors do not count against ours.
  merovane::testing::write_text(tmp_ / "clients.py",
                                "import os,socket,sys,time\n"
                                "while not os.path.exists(sys.argv[3]): time.sleep(0.01)\n"
                                "ss=[]\n"
                                "for i in range(6):\n"
                                "  s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); ss.append(s)\n"
                                "open(sys.argv[2],'w').close()\n"
                                "time.sleep(60)\n");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  merovane::testing::StartOptions so;
  pid_t clients = merovane::testing::start_process(
      {"/usr/bin/python3", (tmp_ / "clients.py").string(), sock_.string(),
       (tmp_ / "connected").string(), (tmp_ / "go").string()},
      so);
  ASSERT_GT(clients, 0);
  // Room for two more descriptors: two clients are taken, the other four wait in the backlog.
  rlimit tight = old;
  tight.rlim_cur = open_fds() + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  merovane::testing::write_text(tmp_ / "go", "");
  auto accept_warnings = [&cap] {
    std::size_t n = 0;
    for (const auto& l : cap.lines()) n += l.find("accept failed") != std::string::npos ? 1 : 0;
    return n;
  };
  const bool connected = eventually([&] { return fs::exists(tmp_ / "connected"); });
  const bool two = eventually([&] { return served() >= 3; });
  // The loop ran out of descriptors with clients still waiting: served no more, it paused.
  const bool failed = eventually([&] { return accept_warnings() >= 1; });
  const std::size_t while_tight = served();
  release();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(two);
  EXPECT_TRUE(failed);
  EXPECT_LT(while_tight, 7u);
  EXPECT_TRUE(eventually([&] { return served() == 7; }));
  const std::size_t warns = accept_warnings();
  EXPECT_GE(warns, 1u);
  // One per pause, not one per turn of a spinning loop.
  EXPECT_LT(warns, 30u);
  ::kill(clients, SIGKILL);
  merovane::testing::wait_exit(clients);
}

}  // namespace
}  // namespace merovane::coord::testing
