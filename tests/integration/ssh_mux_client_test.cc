// The multiplex client against a real OpenSSH master on a real sshd on 127.0.0.1.
#include "core/wire/mux_client.h"

#include <poll.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/wire/dial.h"
#include "core/wire/ssh_process.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::core::wire {
namespace {

using merovane::testing::SshdFixture;
using merovane::testing::TempDir;

// Drives the coroutine to its end on a private io_context, so a test can call it like a plain
// function. The context is gone on return; callers then use the session's descriptors with
// blocking calls and poll.
tl::expected<mux::Session, std::string> open_blocking(const std::filesystem::path& sock,
                                                      const std::string& command) {
  asio::io_context ctx;
  // Stays in place if run() returns without the completion handler having been called, so the
  // caller still gets an error.
  tl::expected<mux::Session, std::string> out = tl::unexpected(std::string("not run"));
  asio::co_spawn(ctx, mux::open_session(sock, command),
                 [&](std::exception_ptr e, tl::expected<mux::Session, std::string> r) {
                   if (e) {
                     out = tl::unexpected(std::string("exception"));
                   } else {
                     out = std::move(r);
                   }
                 });
  ctx.run();
  return out;
}

// Reads until EOF or `limit`; returns what came.
std::string read_all(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in 50 ms slices so that the deadline is checked again even when nothing arrives; a
    // poll error is retried the same way.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// SetUp only prepares the client's side. A test that needs a master calls start_master itself,
// which leaves the no-master case a socket path with nobody behind it.
class MuxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    dirs_ = merovane::testing::home_layout(home_.path() / "home", home_.path() / "run");
    std::filesystem::create_directories(dirs_.run);
    sshd_.install_client(dirs_.home, "w1");
    dial_ = Dial{"127.0.0.1", "w1", std::nullopt, static_cast<std::uint16_t>(sshd_.port())};
  }
  void TearDown() override { dial_.close_master(dirs_); }

  void start_master() {
    auto argv = dial_.ssh_command(dial_.opts_as(dirs_, false));
    // The remote command ends at once, so exit code 0 shows that the login worked; the tests then
    // rely on the master staying up after this run.
    argv.push_back("true");
    auto run = run_child_blocking(argv, ChildCapture::Stderr, std::chrono::seconds(90));
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exit_code, 0) << run->output << "\n" << sshd_.log();
  }

  SshdFixture sshd_;
  TempDir home_;
  paths::Paths dirs_;
  Dial dial_;
};

TEST_F(MuxClientTest, SessionCarriesStdinStdoutAndStderrThroughTheMaster) {
  start_master();
  // cat holds the shell until its input ends, so "done" on stderr also proves that closing stdin
  // reached the remote side.
  auto session = open_blocking(dial_.control_socket(dirs_), "cat; echo done >&2");
  ASSERT_TRUE(session.has_value()) << session.error();
  const std::string text = "hello through the master\n";
  ASSERT_EQ(::write(session->stdin_write.get(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  session->stdin_write.reset();  // EOF to the remote cat
  EXPECT_EQ(read_all(session->stdout_read.get()), text);
  EXPECT_EQ(read_all(session->stderr_read.get()), "done\n");
}

TEST_F(MuxClientTest, NoMasterOnTheSocketIsAnErrorText) {
  auto session = open_blocking(dial_.control_socket(dirs_), "true");
  ASSERT_FALSE(session.has_value());
  // The two fragments together tie the failure to the client's connect step, not to a later one.
  EXPECT_NE(session.error().find("mux_client"), std::string::npos) << session.error();
  EXPECT_NE(session.error().find("Control socket connect"), std::string::npos) << session.error();
}

TEST_F(MuxClientTest, AliveCheckNamesTheMastersPid) {
  start_master();
  auto pid = mux::alive_check(dial_.control_socket(dirs_));
  ASSERT_TRUE(pid.has_value()) << pid.error();
  // Must come before the kill: pid 0 would address the test's own process group and pass.
  EXPECT_GT(*pid, 1u);
  // Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
}

}  // namespace
}  // namespace merovane::core::wire
