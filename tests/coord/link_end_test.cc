// How link sessions end, against the scripted peer and against real daemons and a real sshd:
// the exact text and kind of every end, and that no relay child outlives its session.
#include <gtest/gtest.h>

#include "core/build.h"
#include "core/state/incident.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/daemon.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::coord::testing {
namespace {

using merovane::testing::Daemon;
using merovane::testing::SshdFixture;

class LinkEndTest : public CoordTest {};

TEST_F(LinkEndTest, EndsBeforeAnyStream) {
  core::config::WorkerEntry pigeon;
  pigeon.id = "w1";
  pigeon.transport = "carrier-pigeon";
  EXPECT_EQ(session(pigeon), LinkEnd::spoken("unknown transport 'carrier-pigeon'"));

  core::config::WorkerEntry hostless;
  hostless.id = "w1";
  hostless.transport = "ssh";
  EXPECT_EQ(session(hostless), LinkEnd::spoken("no host in the registry row"));

  const std::string missing = (tmp_ / "no-such-merovaned").string();
  LinkEnd end = session(exec_row("w1", missing, std::nullopt));
  EXPECT_EQ(end.kind, LinkKind::ordinary);
  EXPECT_EQ(end.text, "spawn " + missing + ": No such file or directory");
}

TEST_F(LinkEndTest, ScriptedPeerEnds) {
  ctx_->timing.handshake_limit = std::chrono::milliseconds(300);
  ctx_->timing.silence_limit = std::chrono::milliseconds(300);
  struct Case {
    const char* mode;
    LinkKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"close", LinkKind::ordinary, "handshake: peer closed the connection"},
      {"mute", LinkKind::ordinary, "handshake timed out (10s)"},
      {"silent", LinkKind::ordinary, "heartbeat silence or channel closed"},
      {"refuse", LinkKind::spoken, "handshake: peer refused: not today"},
      {"skew", LinkKind::spoken,
       "proto skew: worker speaks protocol 3 > coordinator maximum 1. Update the COORDINATOR "
       "first (merovane self-update), then the workers."},
  };
  for (const auto& c : cases) {
    const fs::path home = peer_home(std::string("p-") + c.mode, c.mode);
    LinkEnd end = session(peer_row("w1", home));
    EXPECT_EQ(end.text, c.text) << c.mode;
    EXPECT_EQ(end.kind, c.kind) << c.mode;
    // The relay child never outlives its session, even one that ignores the end of its input.
    auto pids = peer_pids(home);
    ASSERT_EQ(pids.size(), 1u) << c.mode;
    EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); })) << c.mode;
  }
}

TEST_F(LinkEndTest, ExecRowWithoutADaemonEndsAsAClosedHandshake) {
  const fs::path home = tmp_ / "idle-home";
  fs::create_directories(home);
  LinkEnd end = session(exec_row("w1", MEROVANED_PATH, home.string()));
  EXPECT_EQ(end, LinkEnd::ordinary("handshake: peer closed the connection"));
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
  SshdFixture sshd_{{{"MEROVANE_HOME=" + worker_home_.string()}, {}}};
};

TEST_F(SshLinkTest, DaemonStoppedBehindSshIsADaemonEnd) {
  sshd_.install_client(ctx_->paths.home, "w4");
  fs::create_directories(worker_home_);
  LinkEnd end = session(row());
  EXPECT_EQ(end.kind, LinkKind::daemon) << end.text;
  EXPECT_EQ(end.text.rfind("relay: daemon not reachable: ", 0), 0u) << end.text;
  EXPECT_NE(end.text.find("relay: daemon not reachable at " + worker_home_.string()),
            std::string::npos)
      << end.text;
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
