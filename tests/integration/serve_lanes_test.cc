// Job lanes through the real daemon when one connection has more jobs than lane pairs: a pair
// is given to a job only once nothing of its earlier job can still arrive on it, and a job that
// finds no free pair is refused before anything starts.
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/lane_book.h"
#include "tests/support/process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;

/// A file the test holds locked: jobs that take a shared lock on it wait until it lets go.
class Gate {
 public:
  explicit Gate(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  /// Lets every waiting job go on.
  void open() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// The last shell words of a job that waits for the gate (in place of the shell: one process
  /// less for each of hundreds of jobs).
  std::string wait() const { return "exec flock -s '" + path_.string() + "' true"; }

 private:
  fs::path path_;
  int fd_ = -1;
};

constexpr std::size_t kPairs = 127;

class ServeLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Heartbeats often: the book sees the last bytes of the lanes at the next message.
    daemon_ = std::make_unique<Daemon>(home_.path(), short_heartbeats());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }

  /// Submits `count` jobs "<prefix><i>" at once, each printing "job-<i>" and waiting at the
  /// gate; answers them all in the book. The first 127 are accepted on pairs of their own and
  /// the rest refused, none of them started; once the gate opens each accepted job's lanes carry
  /// exactly its own output.
  void more_jobs_than_pairs(const std::string& prefix, std::size_t count, bool pty) {
    Gate gate(home_.path() / "gate");
    WireClient c = connect_ready(*daemon_);
    for (std::size_t i = 0; i < count; ++i) {
      ctl::JobSubmit s =
          shell_job(prefix + std::to_string(i), fmt::format("echo job-{}; {}", i, gate.wait()));
      if (pty) s.pty = proto::jobs::PtySize{80, 24};
      ASSERT_TRUE(c.send(s));
    }
    LaneBook book;
    ASSERT_TRUE(book.pump_until(c, [&] { return book.answered() == count; })) << daemon_->log();
    EXPECT_EQ(book.accepted.size(), kPairs);
    std::set<std::uint8_t> out_lanes;
    for (const auto& [id, acc] : book.accepted) {
      out_lanes.insert(acc.out_lane);
      EXPECT_EQ(acc.err_lane, acc.out_lane + 1);
    }
    EXPECT_EQ(out_lanes.size(), book.accepted.size()) << "two running jobs share a lane pair";
    for (const auto& [id, rej] : book.rejected) {
      EXPECT_EQ(rej.code, MachineCode::transient);
      EXPECT_EQ(rej.reason, no_free_lanes_reason(id));
      EXPECT_FALSE(fs::exists(job_dir(home_.path(), id))) << id << " was refused but started";
    }
    gate.open();
    ASSERT_TRUE(book.pump_until(c, [&] { return book.all_delivered(); })) << daemon_->log();
    for (const auto& [id, acc] : book.accepted) {
      const std::string out_log = slurp(job_dir(home_.path(), id) / "out.log");
      EXPECT_EQ(out_log.substr(0, 4), "job-") << id;
      EXPECT_TRUE(same_bytes(book.out[id], out_log)) << id;
      EXPECT_TRUE(same_bytes(book.err[id], "")) << id;
    }
    EXPECT_TRUE(same_bytes(book.unowned, "")) << "bytes on lanes no reply named";
  }

  Subreaper subreaper_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeLanes, ThreeHundredPipeJobsAtOnceTake127PairsAndTheRestAreRefused) {
  more_jobs_than_pairs("p", 300, false);
}

TEST_F(ServeLanes, HundredFortyTerminalJobsAtOnceTake127PairsAndTheRestAreRefused) {
  more_jobs_than_pairs("t", 140, true);
}

TEST_F(ServeLanes, APairWaitsForItsEarlierJobsQueuedBytesBeforeItIsGivenAgain) {
  // A client that reads nothing for a while: the first job's output, less than the data queue
  // holds, is all queued and its streams end, while 126 silent jobs keep every other pair.
  Gate gate(home_.path() / "gate");
  // Jobs of the same client on another connection, to attach to later: one finished, one that
  // runs until the gate opens.
  WireClient other = connect_ready(*daemon_);
  ASSERT_TRUE(other.send(shell_job("elsewhere", "echo elsewhere")));
  ASSERT_TRUE(other.find<ctl::JobExit>()) << daemon_->log();
  const ctl::JobSubmit running = shell_job("running", gate.wait());
  ASSERT_TRUE(other.send(running));
  ASSERT_TRUE(other.find<ctl::JobAccepted>()) << daemon_->log();
  WireClient c = connect_ready(*daemon_);
  ASSERT_TRUE(c.send(shell_job("big", "yes big | head -c 700000")));
  // Its outcome is out (the exit is recorded after it): its job_exit is on its way here before
  // any request below is served.
  const fs::path audit = home_.path() / "state" / "audit.log";
  ASSERT_TRUE(eventually([&] {
    return slurp(audit).find(R"("event":"exit","job":"big")") != std::string::npos;
  })) << daemon_->log();
  for (std::size_t i = 1; i < kPairs; ++i) {
    ASSERT_TRUE(c.send(shell_job("quiet" + std::to_string(i), gate.wait())));
  }
  // The 128th job: the first pair still has bytes of "big" to deliver.
  ASSERT_TRUE(c.send(shell_job("late", "echo late")));
  ctl::JobAttach attach;
  attach.job_id = "elsewhere";
  ASSERT_TRUE(c.send(attach));
  // A job that runs already is not started by its submission here: it is not attached.
  ASSERT_TRUE(c.send(running));
  // Requests are served in order: once the detach behind them is recorded, they were answered.
  ctl::JobDetach detach;
  detach.job_id = "quiet1";
  ASSERT_TRUE(c.send(detach));
  ASSERT_TRUE(eventually([&] { return slurp(audit).find("\"adopt\"") != std::string::npos; }))
      << daemon_->log();

  // Each refusal names the job whose exit went out: its pair frees once its output is here.
  LaneBook book;
  ASSERT_TRUE(book.pump_until(c, [&] { return book.answered() == kPairs + 2; }));
  EXPECT_EQ(book.rejected["late"].reason, no_free_lanes_reason("late", false, "big"))
      << "accepted: " << book.accepted.count("late");
  EXPECT_EQ(book.rejected["running"].code, MachineCode::transient);
  EXPECT_EQ(book.rejected["running"].reason, no_free_lanes_reason("running", true, "big"));
  ASSERT_TRUE(book.pump_until(c, [&] { return book.errors.count("elsewhere") > 0; }));
  EXPECT_EQ(book.errors["elsewhere"].code, MachineCode::transient);
  EXPECT_EQ(book.errors["elsewhere"].message, no_free_lanes_reason("elsewhere", true, "big"));
  book.accepted.erase("quiet1");  // detached: its exit is not sent here
  gate.open();
  ASSERT_TRUE(book.pump_until(c, [&] { return book.all_delivered(); })) << daemon_->log();
  EXPECT_EQ(book.out["big"].size(), 700000u);
  EXPECT_TRUE(same_bytes(book.out["big"], slurp(job_dir(home_.path(), "big") / "out.log")));

  // Everything delivered, the pairs are free again: the next submission runs.
  ASSERT_TRUE(c.send(shell_job("later", "echo later")));
  ASSERT_TRUE(book.pump_until(
      c, [&] { return book.accepted.count("later") + book.rejected.count("later") > 0; }));
  ASSERT_TRUE(book.accepted.count("later")) << book.rejected["later"].reason;
  ASSERT_TRUE(book.pump_until(c, [&] { return book.all_delivered(); }));
  EXPECT_EQ(book.out["later"], "later\n");
  // And so does the attach: the job's whole output on a pair of its own.
  ASSERT_TRUE(c.send(attach));
  ASSERT_TRUE(book.pump_until(c, [&] { return book.out["elsewhere"] == "elsewhere\n"; }))
      << book.errors["elsewhere"].message;
  EXPECT_TRUE(same_bytes(book.unowned, "")) << "bytes on lanes no reply named";
}

TEST(ServeResubmit, AConnectionThatResubmitsAnIdItRanGetsThatRunsExitEachTime) {
  // Every job_accepted is followed by its job's job_exit on the connection: whether the id is
  // still known (a finished job, answered with its verdict again) or was swept meanwhile (a new
  // run of the id).
  struct Case {
    const char* name;
    bool swept;
  };
  for (const Case& c : {Case{"known finished job", false}, Case{"swept by the janitor", true}}) {
    SCOPED_TRACE(c.name);
    Subreaper subreaper;
    TempDir home;
    EnvOverrides env = short_heartbeats();
    if (c.swept) {
      // Delivered verdicts go at the janitor's next sweep, which comes every 100 ms.
      env["MEROVANE_JANITOR_PERIOD_MS"] = "100";
      env["MEROVANE_JANITOR_DELIVERED_LIFE_S"] = "0";
    }
    Daemon d(home.path(), env);
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient conn = connect_ready(d);
    LaneBook book;
    const fs::path runs = home.path() / "runs";
    // Each run prints how many ran before it: a replayed verdict and a new run tell apart.
    ctl::JobSubmit x = shell_job("x", "echo run >> '" + runs.string() + "'; wc -l < '" +
                                          runs.string() + "'");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (c.swept && round > 0) {
        ASSERT_TRUE(eventually([&] { return !fs::exists(job_dir(home.path(), "x")); }))
            << "the janitor never swept the delivered job\n" << d.log();
      }
      book.exits.erase("x");
      book.out.erase("x");
      ASSERT_TRUE(conn.send(x));
      ASSERT_TRUE(book.pump_until(conn, [&] { return book.answered() > 0; })) << d.log();
      ASSERT_TRUE(book.accepted.count("x")) << book.rejected["x"].reason;
      ASSERT_TRUE(book.pump_until(conn, [&] { return book.exits.count("x") > 0; }, 20s))
          << "job_accepted without job_exit\n" << d.log();
      ASSERT_TRUE(book.pump_until(conn, [&] { return book.all_delivered(); }, 20s));
      // The known job replays its one run; each swept one is a run of its own.
      const int run = c.swept ? round + 1 : 1;
      EXPECT_EQ(book.out["x"], std::to_string(run) + "\n");
      EXPECT_EQ(book.exits["x"].out_bytes, book.out["x"].size());
      book.accepted.clear();
    }
    EXPECT_EQ(book.unowned, "");
    EXPECT_EQ(slurp(runs), c.swept ? "run\nrun\nrun\n" : "run\n");
  }
}

TEST(ServeResubmit, AResubmissionWhileTheEarlierOutputStillLeavesIsToldToComeAgainOnItsConnection) {
  // A client that reads slowly and resubmits the id as soon as its job_exit came (control
  // overtakes data, so most of the output is still on its way): the output the exit counts
  // arrives first, and a resubmission that waited longer than the bound for it is answered
  // "come again" rather than cut off.
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_OUTPUT_DRAIN_MS", "1000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient conn = connect_ready(d);
  constexpr std::uint64_t kBytes = 8000000;
  const ctl::JobSubmit x = shell_job("x", "head -c " + std::to_string(kBytes) + " /dev/zero");
  ASSERT_TRUE(conn.send(x));
  // Nothing is read until the job has ended: its exit then overtakes megabytes.
  const fs::path audit = home.path() / "state" / "audit.log";
  ASSERT_TRUE(eventually([&] {
    return slurp(audit).find(R"("event":"exit","job":"x")") != std::string::npos;
  })) << d.log();
  LaneBook book;
  ASSERT_TRUE(book.pump_until(conn, [&] { return book.exits.count("x") > 0; })) << d.log();
  ASSERT_LT(book.booked(), kBytes) << "the exit came after all the output";
  ASSERT_TRUE(conn.send(x));
  const std::string warned = "did not leave the connection within the drain limit";
  ASSERT_TRUE(eventually([&] { return d.log().find(warned) != std::string::npos; })) << d.log();
  EXPECT_NE(d.log().find("limit_ms=1000"), std::string::npos) << d.log();
  ASSERT_TRUE(book.pump_until(conn, [&] { return book.rejected.count("x") > 0; }))
      << "no answer; the connection " << (conn.eof() ? "was closed" : "stays") << "\n"
      << d.log();
  EXPECT_EQ(book.rejected["x"].code, MachineCode::transient);
  EXPECT_EQ(book.rejected["x"].reason,
            "job x: earlier output still on its way to this connection (not read within 1 s) - "
            "read it, then submit again");
  // The connection stays, and every byte the exit counted arrives on it.
  ASSERT_TRUE(book.pump_until(conn, [&] { return book.out["x"].size() >= kBytes; }))
      << book.out["x"].size() << " bytes\n" << d.log();
  EXPECT_TRUE(same_bytes(book.out["x"], std::string(kBytes, '\0')));
  ctl::Ping ping;
  ping.nonce = 7;
  ASSERT_TRUE(conn.send(ping));
  const auto pong = conn.find<ctl::Pong>();
  ASSERT_TRUE(pong) << d.log();
  EXPECT_EQ(pong->nonce, 7u);
  // Once it has been read, the submission is answered with the job again.
  book.accepted.clear();
  book.rejected.clear();
  ASSERT_TRUE(conn.send(x));
  ASSERT_TRUE(book.pump_until(conn, [&] { return book.answered() > 0; })) << d.log();
  EXPECT_TRUE(book.accepted.count("x")) << book.rejected["x"].reason;
}

}  // namespace
}  // namespace merovane::testing
