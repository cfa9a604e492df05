// A worker whose ssh host key the coordinator has not pinned, behind a real sshd: the link ends
// as the ssh layer's refusal, the incident names the host key and what to do, and no repair is
// ever tried on a host that cannot be verified.
#include <gtest/gtest.h>

#include "coord/link_duties.h"
#include "core/log/capture.h"
#include "core/state/incident.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/daemon.h"
#include "tests/support/sshd_fixture.h"

namespace merovane::coord::testing {
namespace {

using merovane::testing::SshdFixture;

class UnpinnedHostKeyTest : public CoordTest {
 protected:
  UnpinnedHostKeyTest() : cap_("merovane_coordinator=debug", /*json=*/true) {}
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
  }
  void TearDown() override {
    stop_mirror();
    if (auto d = core::wire::Dial::to_worker(row())) d->close_master(ctx_->paths);
  }
  core::config::WorkerEntry row() const {
    core::config::WorkerEntry r;
    r.id = "w5";
    r.transport = "ssh";
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(sshd_.port());
    r.remote_merovaned = MEROVANED_PATH;
    r.platform = core::config::Platform::Linux;
    return r;
  }
  /// The worker's supervisor with the coordinator's duties, until stop_mirror.
  void start_mirror() {
    auto strand = asio::make_strand(rt_.executor());
    abort_ = std::make_shared<LinkAbort>(strand);
    auto rows = std::make_shared<RowWatch>(row());
    auto duties = std::make_shared<CoordDuties>(ctx_, DutySettings{});
    asio::co_spawn(strand, mirror_worker(ctx_, rows, abort_, duties),
                   asio::bind_cancellation_slot(
                       abort_->slot(), [this](std::exception_ptr) { ended_.set_value(); }));
  }
  void stop_mirror() {
    if (!abort_) return;
    abort_->abort();
    abort_.reset();
    ASSERT_EQ(ended_.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  core::telemetry::ScopedCapture cap_;
  std::shared_ptr<LinkAbort> abort_;
  std::promise<void> ended_;
  fs::path worker_home_ = tmp_ / "wh";
  SshdFixture sshd_{worker_sshd(worker_home_)};
};

TEST_F(UnpinnedHostKeyTest, TheIncidentNamesTheHostKeyAndNoRepairIsTried) {
  // The client key is authorised; only the pin is missing (and the host name holds none).
  sshd_.install_client(ctx_->paths.home);
  fs::create_directories(worker_home_);
  // Every end is quick, and a refused host is dialled again soon: a dead-daemon reading would
  // ask for a repair from the second end on and record a dead daemon at the fourth.
  ctx_->timing.quick_end = std::chrono::seconds(5);
  ctx_->timing.sshd_refused_wait = std::chrono::milliseconds(50);
  start_mirror();
  EXPECT_TRUE(eventually([&] { return count("mirror redial scheduled") >= 5; },
                         std::chrono::seconds(90)));
  stop_mirror();

  EXPECT_EQ(count("daemon repair"), 0u);
  const auto live = map_.copy();
  ASSERT_TRUE(live.count("w5"));
  EXPECT_EQ(live.at("w5").down_fault, proto::ui::FaultClass::sshd);
  ASSERT_TRUE(live.at("w5").down_reason);
  EXPECT_NE(live.at("w5").down_reason->find("ssh host key not pinned or changed"),
            std::string::npos)
      << *live.at("w5").down_reason;

  const auto incidents = core::incident::read_since(ctx_->paths, 0);
  std::size_t host_key = 0;
  for (const auto& i : incidents) {
    SCOPED_TRACE(i.headline);
    EXPECT_NE(i.key, "daemon:w5");
    if (i.key != "host-key:w5") continue;
    ++host_key;
    EXPECT_EQ(i.headline, "w5: ssh host key not pinned or changed");
    EXPECT_EQ(i.code, proto::error::MachineCode::trust_mismatch);
    EXPECT_EQ(i.kind, core::incident::IncidentKind::kNeedsYou);
    EXPECT_EQ(i.latch, core::incident::Latch::kUntilCleared);
    EXPECT_TRUE(i.actions.empty());
    EXPECT_NE(i.detail.find("Host key verification failed"), std::string::npos) << i.detail;
    EXPECT_NE(i.detail.find("under the name w5 in " + (ctx_->paths.home / "known_hosts").string()),
              std::string::npos)
        << i.detail;
    EXPECT_NE(i.detail.find("ssh-keyscan -p " + std::to_string(sshd_.port()) + " 127.0.0.1"),
              std::string::npos)
        << i.detail;
  }
  // Repeated ends of the same outage repeat the latch only once an hour.
  EXPECT_EQ(host_key, 1u);
  // Nothing was pinned on the coordinator's behalf.
  EXPECT_FALSE(fs::exists(ctx_->paths.home / "known_hosts"));
}

TEST_F(UnpinnedHostKeyTest, TheKeyPinnedUnderTheIdClosesTheLatchAtTheFirstHeartbeat) {
  sshd_.install_client(ctx_->paths.home, "w5");
  fs::create_directories(worker_home_);
  merovane::testing::Daemon daemon(worker_home_);
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  core::incident::append(ctx_->paths, core::incident::host_key_refused(
                                          "w5", "connect: ssh host key not pinned or changed",
                                          "known_hosts", "127.0.0.1"));
  start_mirror();
  EXPECT_TRUE(eventually([&] { return core::incident::open_latches(ctx_->paths).empty(); },
                         std::chrono::seconds(60)));
  stop_mirror();
  const auto incidents = core::incident::read_since(ctx_->paths, 0);
  ASSERT_EQ(incidents.size(), 2u);
  EXPECT_EQ(incidents[1].headline, "w5's ssh host key is accepted again");
  EXPECT_EQ(incidents[1].latch, core::incident::Latch::kResolved);
}

}  // namespace
}  // namespace merovane::coord::testing
