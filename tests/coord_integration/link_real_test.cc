// How link sessions end against a real daemon's home and behind a real sshd: the exact text and
// kind of every end, and that nothing in the roster runs on the worker as shell code.
#include <gtest/gtest.h>

#include "tests/coord/coord_harness.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::coord::testing {
namespace {

using merovane::testing::SshdFixture;

class DaemonLinkEndTest : public CoordTest {};

TEST_F(DaemonLinkEndTest, ExecRowWithoutADaemonEndsInTheRelaysOwnWords) {
  // The relay says why it ended and what to start; the down reason carries it, as over ssh.
  const fs::path home = tmp_ / "idle-home";
  fs::create_directories(home);
  LinkEnd end = session(exec_row("w1", MEROVANED_PATH, home.string()));
  EXPECT_EQ(end.kind, LinkKind::daemon) << end.text;
  EXPECT_EQ(end.text.rfind("relay: daemon not reachable at " + home.string(), 0), 0u) << end.text;
  EXPECT_NE(end.text.find("start a daemon for this home"), std::string::npos) << end.text;
}

/// One worker behind a real sshd on 127.0.0.1, its daemon in `worker_home_`.
class SshLinkTest : public CoordTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
  }
  void TearDown() override {
    if (auto d = core::wire::Dial::to_worker(row())) d->close_master(ctx_->paths);
  }
  core::config::WorkerEntry row(std::optional<std::string> program = MEROVANED_PATH) const {
    core::config::WorkerEntry r;
    r.id = "w4";
    r.transport = "ssh";
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(sshd_.port());
    r.remote_merovaned = std::move(program);
    r.platform = core::config::Platform::Linux;
    return r;
  }

  fs::path worker_home_ = tmp_ / "wh";
  SshdFixture sshd_{worker_sshd(worker_home_)};
};

TEST_F(SshLinkTest, DaemonStoppedBehindSshIsADaemonEnd) {
  sshd_.install_client(ctx_->paths.home, "w4");
  fs::create_directories(worker_home_);
  LinkEnd end = session(row());
  EXPECT_EQ(end.kind, LinkKind::daemon) << end.text;
  // Said once, as the relay said it, without the names of the programs that passed it on.
  EXPECT_EQ(end.text.rfind("relay: daemon not reachable at " + worker_home_.string(), 0), 0u)
      << end.text;
  EXPECT_EQ(end.text.find("daemon not reachable", 1), end.text.rfind("daemon not reachable"))
      << end.text;
}

TEST_F(SshLinkTest, APinWrittenByKeyscanForTheRowsPortIsFound) {
  sshd_.install_client(ctx_->paths.home);
  // As the README pins a host on another port: the key lands under "[127.0.0.1]:PORT".
  auto scan = merovane::testing::run(
      {"ssh-keyscan", "-p", std::to_string(sshd_.port()), "-t", "ed25519", "127.0.0.1"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  ASSERT_NE(scan.out.find("[127.0.0.1]:" + std::to_string(sshd_.port()) + " ssh-ed25519 "),
            std::string::npos)
      << scan.out;
  merovane::testing::write_text(ctx_->paths.home / "known_hosts", scan.out);
  fs::create_directories(worker_home_);
  // Past ssh's host-key check: the end is the stopped daemon's, not the pin's.
  LinkEnd end = session(row());
  EXPECT_EQ(end.kind, LinkKind::daemon) << end.text;
}

TEST_F(SshLinkTest, RefusedKeyIsAnSshdEnd) {
  sshd_.install_client(ctx_->paths.home, "w4");
  // A key the server does not know in place of the authorised one.
  fs::copy_file(sshd_.dir() / "other_key", ctx_->paths.home / "id_ed25519",
                fs::copy_options::overwrite_existing);
  LinkEnd end = session(row());
  EXPECT_EQ(end.kind, LinkKind::sshd) << end.text;
  EXPECT_EQ(end.text.rfind("connect: ssh key refused", 0), 0u) << end.text;
}

TEST_F(SshLinkTest, RemoteProgramIsNeverShellCode) {
  sshd_.install_client(ctx_->paths.home, "w4");
  const fs::path marker = tmp_ / "touched";
  LinkEnd end = session(row("$(touch " + marker.string() + ")"));
  EXPECT_NE(end.kind, LinkKind::spoken) << end.text;
  EXPECT_FALSE(fs::exists(marker)) << end.text;
  EXPECT_FALSE(fs::exists(sshd_.dir() / "session-home" / "touched"));
}

}  // namespace
}  // namespace merovane::coord::testing
