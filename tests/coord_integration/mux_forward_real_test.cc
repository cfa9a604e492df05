// Remote forwards through a real ssh ControlMaster: opened, refused on a busy port, carrying
// bytes to a real http server, and cancelled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "coord/fabric_forwards.h"
#include "core/wire/dial.h"
#include "core/wire/mux_client.h"
#include "core/wire/ssh_process.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

using core::wire::mux::RemoteForward;
using merovane::testing::free_loopback_port;
using merovane::testing::loopback_port_answers;

// Returns the whole reply, status line and headers included, so callers search it for the page
// text. A failed connect or short write gives an empty string, which makes such a search fail
// instead of ending the test here.
std::string http_get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // Reads until the server closes the connection, which it does after one reply to an HTTP/1.0
      // request. An error also ends the loop and keeps the bytes already received.
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Starts an ssh master towards a local sshd before each test, so that the tests can ask it for
// forwards through its control socket. An http server is added only by tests that call
// start_http().
class MuxForwardTest : public CoordTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    sshd_.install_client(ctx_->paths.home, "w4");
    row_.id = "w4";
    row_.transport = "ssh";
    row_.host = "127.0.0.1";
    row_.port = static_cast<std::uint16_t>(sshd_.port());
    dial_ = *core::wire::Dial::to_worker(row_);
    auto argv = dial_.ssh_command(dial_.master_opts(ctx_->paths));
    // The remote command only has to succeed: running it makes ssh log in and set up the master.
    argv.push_back("true");
    auto ran = core::wire::run_child_blocking(argv, core::wire::ChildCapture::Stderr,
                                              std::chrono::seconds(30));
    ASSERT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->output : ran.error().text());
    // The command has already exited, so a socket still present shows that the master stayed
    // behind it.
    ASSERT_TRUE(fs::exists(dial_.control_socket(ctx_->paths)));
  }
  void TearDown() override {
    dial_.close_master(ctx_->paths);
    merovane::testing::stop_child(http_pid_);
  }
  // Runs one open or cancel to its end and hands back the result. The calling thread blocks on the
  // future, so the executor has to be running on another thread.
  tl::expected<void, std::string> request(bool open, RemoteForward fwd) {
    std::promise<tl::expected<void, std::string>> done;
    auto got = done.get_future();
    auto socket = dial_.control_socket(ctx_->paths);
    auto call = open ? core::wire::mux::open_forward(socket, fwd)
                     : core::wire::mux::close_forward(socket, fwd);
    asio::co_spawn(rt_.executor(), std::move(call),
                   [&done](std::exception_ptr e, tl::expected<void, std::string> r) {
                     // An exception is turned into an error value, so the waiting test gets an
                     // answer in that case too.
                     done.set_value(e ? tl::unexpected<std::string>("threw") : std::move(r));
                   });
    if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return tl::unexpected<std::string>("no answer");
    }
    return got.get();
  }
  int start_http() {
    const int port = free_loopback_port();
    const fs::path dir = tmp_ / "www";
    fs::create_directories(dir);
    merovane::testing::write_text(dir / "index.html", "served through the forward\n");
    merovane::testing::StartOptions o;
    o.stdout_path = tmp_ / "http.out";
    o.stderr_path = tmp_ / "http.err";
    http_pid_ = merovane::testing::start_process(
        {"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
         "--directory", dir.string()},
        o);
    // Waits for the server to accept connections, as a forward's target must be up before bytes
    // can pass. A fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(merovane::testing::eventually([&] { return loopback_port_answers(port); }));
    return port;
  }

  SshdFixture sshd_;
  core::config::WorkerEntry row_;
  core::wire::Dial dial_;
  pid_t http_pid_ = -1;
};

TEST_F(MuxForwardTest, AForwardCarriesBytesAndItsCancellationClosesThePort) {
  const int http = start_http();
  // The first address and port are where the sshd side listens, the second pair is where
  // connections are delivered.
  const RemoteForward fwd{"127.0.0.1", static_cast<std::uint32_t>(free_loopback_port()),
                          "127.0.0.1", static_cast<std::uint32_t>(http)};
  auto opened = request(true, fwd);
  ASSERT_TRUE(opened) << opened.error();
  const std::string page = http_get(static_cast<int>(fwd.listen_port));
  EXPECT_NE(page.find("served through the forward"), std::string::npos) << page;

  auto closed = request(false, fwd);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(merovane::testing::eventually(
      [&] { return !loopback_port_answers(static_cast<int>(fwd.listen_port)); }));
}

TEST_F(MuxForwardTest, ABusyPortIsRefusedWithTheMastersReason) {
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  a.sin_port = 0;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const RemoteForward fwd{"127.0.0.1", ntohs(a.sin_port), "127.0.0.1", 9};
  // The listener stays open across the request, which is what keeps the port busy. It is closed
  // before the assertions, so a failing one does not leak the descriptor.
  auto opened = request(true, fwd);
  ::close(busy);
  ASSERT_FALSE(opened);
  // Only the start of the text is compared; the reason after it is left open.
  EXPECT_EQ(opened.error().rfind("mux_client: master failed the forward: ", 0), 0u)
      << opened.error();
}

TEST_F(MuxForwardTest, ASessionsForwardsEndWithIt) {
  const int http = start_http();
  const RemoteForward first{"127.0.0.1", static_cast<std::uint32_t>(free_loopback_port()),
                            "127.0.0.1", static_cast<std::uint32_t>(http)};
  RemoteForward second = first;
  second.listen_port = static_cast<std::uint32_t>(free_loopback_port());
  const RemoteForward* both[] = {&first, &second};
  {
    // The inner block sets the lifetime: leaving it destroys the object, and the checks below look
    // at what that does to its forwards.
    FabricForwards forwards(rt_.executor(), dial_.control_socket(ctx_->paths));
    for (const auto* fwd : both) {
      std::promise<bool> done;
      auto got = done.get_future();
      asio::co_spawn(rt_.executor(), forwards.open(*fwd),
                     [&done](std::exception_ptr e, tl::expected<void, std::string> r) {
                       done.set_value(!e && r.has_value());
                     });
      ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      ASSERT_TRUE(got.get());
    }
    EXPECT_EQ(forwards.open_forwards().size(), 2u);
    EXPECT_TRUE(loopback_port_answers(static_cast<int>(second.listen_port)));
  }
  // Dropped with the session: both ports close, and the same port can be forwarded anew (to a
  // changed target) while the master lives on.
  for (const auto* fwd : both) {
    EXPECT_TRUE(merovane::testing::eventually(
        [&] { return !loopback_port_answers(static_cast<int>(fwd->listen_port)); }));
  }
  auto again = request(true, first);
  EXPECT_TRUE(again) << again.error();
  // Shows that the ports closed through cancellation and not because the master itself had died.
  EXPECT_TRUE(core::wire::mux::alive_check(dial_.control_socket(ctx_->paths)).has_value());
}

}  // namespace
}  // namespace merovane::coord::testing
