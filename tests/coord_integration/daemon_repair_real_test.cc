// Daemon repair against a real sshd whose sessions find a fake `systemctl --user` first on PATH:
// the fake starts the real daemon from the unit file, as the worker's service manager would.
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
using merovane::testing::SshdOptions;

// Fixture for repairs that run for real over ssh. The coordinator's side lives under the context's
// home, the worker's under `worker_home_` and the sshd's session home. Tests either call the
// repair directly with `attempt()`, go through the duties with `repair()`, or run a whole link,
// then judge by the captured log and the incidents.
class RepairOverSshTest : public CoordTest {
 protected:
  RepairOverSshTest() : cap_("merovane_coordinator=info", /*json=*/true) {}
  void SetUp() override {
    ASSERT_TRUE(sshd_.ok()) << sshd_.error();
    ::unsetenv("MEROVANE_SSH_RIDE_ONLY");
    fs::create_directories(worker_home_);
    fs::create_directories(bin_);
    // Found as `systemctl` because `options()` puts this directory ahead of /usr/bin in the
    // session's PATH.
    fs::copy_file(fs::path(MEROVANE_SOURCE_DIR) / "tests/support/fake_worker_systemctl",
                  bin_ / "systemctl");
    sshd_.install_client(ctx_->paths.home, "w4");
    settings_.repair_limit = std::chrono::seconds(20);
  }
  void TearDown() override {
    if (auto d = core::wire::Dial::to_worker(row())) d->close_master(ctx_->paths);
    // A daemon started by the repair is not a child of the test, so its pid comes from the file in
    // the fake's state directory. With no such file the read fails and nothing is signalled.
    std::ifstream in(state_ / "merovane-worker.service.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      // A zombie counts as ended too: it has exited, and only its parent can reap it.
      eventually([&] { return process_gone(pid) || zombie(pid); });
    }
  }
  // Reads the third blank-separated field of the stat line, so "812 (merovaned) Z ..." gives "Z".
  // This holds only while the command name has no blank in it. A missing file leaves the state
  // empty, which reads as false.
  static bool zombie(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string a, b, state;
    st >> a >> b >> state;
    return state == "Z";
  }
  // Runs while `sshd_` is being initialized, so it may use only members declared before that one.
  SshdOptions options() {
    SshdOptions o;
    o.session_env = {"MEROVANE_HOME=" + worker_home_.string(), "MEROVANE_ALLOW_SIMULATE=1",
                     "MEROVANE_SIM_SIGNALS=", "NO_COLOR=1",
                     "PATH=" + bin_.string() + ":/usr/bin:/bin"};
    return o;
  }
  core::config::WorkerEntry row() const {
    core::config::WorkerEntry r;
    r.id = "w4";
    r.transport = "ssh";
    r.host = "127.0.0.1";
    r.port = static_cast<std::uint16_t>(sshd_.port());
    r.remote_merovaned = MEROVANED_PATH;
    r.platform = core::config::Platform::Linux;
    return r;
  }
  // Without this call the session home has no unit and a repair answers "absent".
  void write_unit() {
    merovane::testing::write_text(
        sshd_.dir() / "session-home/.config/systemd/user/merovane-worker.service",
        std::string("[Unit]\nDescription=worker\n[Service]\nExecStart=") + MEROVANED_PATH +
            " serve\n");
  }
  // Runs one repair on the runtime's executor and blocks for its answer. An empty result can mean
  // an exception or a repair without an outcome, so callers check the log to tell which.
  std::optional<RepairOutcome> attempt() {
    std::promise<std::optional<RepairOutcome>> done;
    auto got = done.get_future();
    asio::co_spawn(rt_.executor(), try_repair_daemon(ctx_->paths, row(), settings_.repair_limit),
                   [&done](std::exception_ptr e, std::optional<RepairOutcome> o) {
                     done.set_value(e ? std::nullopt : std::move(o));
                   });
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the attempt did not end";
      return std::nullopt;
    }
    return got.get();
  }
  // Unlike `attempt()`, this goes through the duties, which also decide whether an incident is
  // recorded.
  void repair(const LinkEndReport& r) {
    auto duties = std::make_shared<CoordDuties>(ctx_, settings_);
    std::promise<void> done;
    auto got = done.get_future();
    asio::co_spawn(rt_.executor(), duties->repair_daemon(r),
                   [&done](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  // Counts matching lines, not matches: a line holding the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : cap_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  core::telemetry::ScopedCapture cap_;
  // Order matters from here on: `sshd_` takes its session environment from the two paths above it,
  // and `state_` is built from the sshd's directory.
  fs::path worker_home_ = tmp_ / "wh";
  fs::path bin_ = tmp_ / "bin";
  SshdFixture sshd_{options()};
  fs::path state_ = sshd_.dir() / "session-home/.fake-systemctl";
  DutySettings settings_;
};

TEST_F(RepairOverSshTest, AStoppedDaemonIsRestartedAndServesAgain) {
  write_unit();
  // An earlier outage left the daemon latch open; the link that comes back closes it once.
  core::incident::append(ctx_->paths,
                         core::incident::daemon_not_running("w4", "relay: daemon not reachable",
                                                            "absent (no unit)"));
  // Ends are quick whatever the fast timing says, so the second one asks for a repair.
  ctx_->timing.quick_end = std::chrono::seconds(5);
  auto strand = asio::make_strand(rt_.executor());
  auto abort = std::make_shared<LinkAbort>(strand);
  auto rows = std::make_shared<RowWatch>(row());
  auto duties = std::make_shared<CoordDuties>(ctx_, settings_);
  std::promise<void> done;
  auto ended = done.get_future();
  // Binding the abort's slot is what lets `abort->abort()` below end the link; its completion then
  // fulfils `done`.
  asio::co_spawn(strand, mirror_worker(ctx_, rows, abort, duties),
                 asio::bind_cancellation_slot(abort->slot(),
                                              [&done](std::exception_ptr) { done.set_value(); }));
  auto serving_again = [this] {
    std::size_t n = 0;
    for (const auto& i : core::incident::read_since(ctx_->paths, 0)) {
      n += i.headline == "w4 is serving again";
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return map_.is_up("w4"); }, std::chrono::seconds(60)))
      << merovane::testing::slurp(state_ / "calls");
  // The live map shows the worker up before the first heartbeat's ledger work (on the
  // blocking pool) has appended the incident: wait for that before ending the link.
  EXPECT_TRUE(eventually([&] { return serving_again() > 0; }, std::chrono::seconds(30)));
  abort->abort();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Exactly one repair: the restarted daemon must hold the link, with no second attempt before the
  // abort.
  EXPECT_EQ(count("daemon repair done"), 1u);
  EXPECT_EQ(count("\"verdict\":\"restart\""), 1u);
  EXPECT_EQ(serving_again(), 1u);
  const std::string calls = merovane::testing::slurp(state_ / "calls");
  EXPECT_NE(calls.find("--user restart merovane-worker.service"), std::string::npos) << calls;
}

TEST_F(RepairOverSshTest, NoUnitIsAbsentAndTheThirdDecisionRecordsIt) {
  const auto outcome = attempt();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (RepairOutcome{"absent", "no service and no unit file", false}));
  EXPECT_EQ(count("daemon repair refused"), 1u);

  // Attempts one and two must leave the incident log empty; the third, with the budget spent, adds
  // the single entry.
  LinkEndReport r{row(), LinkEnd{"relay: daemon not reachable", LinkKind::daemon}, 2, 1, false};
  repair(r);
  r.repair_attempts = 2;
  repair(r);
  EXPECT_TRUE(core::incident::read_since(ctx_->paths, 0).empty());
  r.repair_attempts = 3;
  r.budget_spent = true;
  repair(r);
  const auto got = core::incident::read_since(ctx_->paths, 0);
  ASSERT_EQ(got.size(), 1u);
  auto want = core::incident::daemon_not_running("w4", "relay: daemon not reachable",
                                                 "absent (no service and no unit file)");
  // The timestamp is set at recording time and cannot be predicted, so it is copied over and the
  // remaining fields are compared as a whole.
  want.ts = got[0].ts;
  EXPECT_EQ(got[0], want);
}

TEST_F(RepairOverSshTest, AHangingServiceManagerEndsAtTheLimit) {
  // The fake has not run yet, so its state directory is made here to hold the file that makes it
  // hang.
  fs::create_directories(state_);
  merovane::testing::write_text(state_ / "hang", "6\n");
  settings_.repair_limit = std::chrono::seconds(2);
  EXPECT_FALSE(attempt());
  // Shows that the empty answer came from the two-second limit and not from an exception.
  EXPECT_EQ(count("daemon repair attempt timed out"), 1u);
  fs::remove(state_ / "hang");
}

}  // namespace
}  // namespace merovane::coord::testing
