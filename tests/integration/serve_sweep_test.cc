// A job from its exit to its sweep, on the real daemon: every byte its job_exit counts reaches a
// client however slowly it reads and however soon the janitor sweeps, a resubmission does not cut
// the previous run's tail, and the size figure follows the folder after a job ends.
#include <cstdint>
#include <optional>
#include <string>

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

/// A shell job printing exactly `bytes` bytes of a repeated line.
ctl::JobSubmit printing(const std::string& id, std::uint64_t bytes) {
  return shell_job(id, "yes 0123456789abcdef | head -c " + std::to_string(bytes));
}

/// True once the audit log of `home` records the end of `id`.
bool exit_recorded(const fs::path& home, const std::string& id) {
  return slurp(home / "state" / "audit.log").find(R"("event":"exit","job":")" + id + "\"") !=
         std::string::npos;
}

/// Runs a job `id` on `c` to its delivery and waits until the janitor has taken it: a sweep has
/// run since everything before the call.
::testing::AssertionResult janitor_swept_since(const Daemon& d, WireClient& c,
                                               const fs::path& home, const std::string& id) {
  if (!c.send(shell_job(id, "echo " + id))) return ::testing::AssertionFailure() << "send";
  LaneBook book;
  if (!book.pump_until(c, [&] { return book.exits.count(id) > 0 && book.all_delivered(); })) {
    return ::testing::AssertionFailure() << id << " never delivered\n" << d.log();
  }
  if (!eventually([&] { return !fs::exists(job_dir(home, id)); })) {
    return ::testing::AssertionFailure() << "the janitor never swept " << id << "\n" << d.log();
  }
  return ::testing::AssertionSuccess();
}

/// The row of `id` in a job list asked for on `c`; nothing when the daemon no longer has it.
std::optional<proto::jobs::JobRow> listed_row(WireClient& c, const std::string& id) {
  if (!c.send(ctl::JobList{})) return std::nullopt;
  auto listed = c.find<ctl::JobListed>();
  if (!listed) return std::nullopt;
  for (const proto::jobs::JobRow& r : listed->jobs) {
    if (r.job_id == id) return r;
  }
  return std::nullopt;
}

TEST(ServeSweep, AClientThatStopsReadingGetsEveryByteWhileTheJanitorSweepsDeliveredJobs) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_JANITOR_PERIOD_MS", "100"},
                         {"MEROVANE_JANITOR_DELIVERED_LIFE_S", "0"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  constexpr std::uint64_t kBytes = 16u << 20;
  WireClient slow = connect_ready(d);
  ASSERT_TRUE(slow.send(printing("big", kBytes)));
  // The client reads nothing until the job has ended, another client has had all of it (so the
  // job is delivered, and only the slow client's hold on its output keeps it), and the janitor
  // has swept since.
  ASSERT_TRUE(eventually([&] { return exit_recorded(home.path(), "big"); }, 60s)) << d.log();
  WireClient other = connect_ready(d);
  ctl::JobAttach past_output;
  past_output.job_id = "big";
  past_output.from_seq_out = kBytes;
  ASSERT_TRUE(other.send(past_output));
  ASSERT_TRUE(other.find<ctl::JobExit>()) << d.log();
  // Delivered, or (with nothing holding its output) swept already.
  ASSERT_TRUE(eventually([&] {
    std::optional<proto::jobs::JobRow> row = listed_row(other, "big");
    return !row || row->delivered;
  })) << d.log();
  ASSERT_TRUE(janitor_swept_since(d, other, home.path(), "marker"));

  LaneBook book;
  ASSERT_TRUE(book.pump_until(
      slow, [&] { return book.exits.count("big") > 0 && book.all_delivered(); }, 60s))
      << book.out["big"].size() << " of " << book.exits["big"].out_bytes << " bytes arrived\n"
      << d.log();
  EXPECT_EQ(book.exits["big"].out_bytes, kBytes);
  EXPECT_EQ(book.out["big"].size(), kBytes);
  EXPECT_EQ(book.out["big"].substr(0, 17), "0123456789abcdef\n");
  // Delivered now, every byte of it: the janitor takes it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_dir(home.path(), "big")); })) << d.log();
}

TEST(ServeSweep, AClientWhoseLinkDropsBeforeItReadsGetsEveryByteWhenItAttachesAgain) {
  // Its job is not delivered while its bytes were never sent: the janitor, which sweeps
  // delivered jobs at once, keeps it for the client's return.
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_JANITOR_PERIOD_MS", "100"},
                         {"MEROVANE_JANITOR_DELIVERED_LIFE_S", "0"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  constexpr std::uint64_t kBytes = 8u << 20;
  {
    WireClient dropped = connect_ready(d, Ready::kClaimable, "drops@laptop");
    ASSERT_TRUE(dropped.send(printing("lost", kBytes)));
    ASSERT_TRUE(eventually([&] { return exit_recorded(home.path(), "lost"); }, 60s)) << d.log();
  }
  ASSERT_TRUE(eventually([&] {
    return d.log().find("relay connection ended client=drops@laptop") != std::string::npos;
  })) << d.log();
  // Two sweeps after the connection's end, so that one comes after its streams have let go.
  WireClient other = connect_ready(d);
  ASSERT_TRUE(janitor_swept_since(d, other, home.path(), "first-marker"));
  ASSERT_TRUE(janitor_swept_since(d, other, home.path(), "second-marker"));
  std::optional<proto::jobs::JobRow> row = listed_row(other, "lost");
  ASSERT_TRUE(row) << "the job was swept with its output unsent\n" << d.log();
  EXPECT_FALSE(row->delivered);

  WireClient back = connect_ready(d, Ready::kClaimable, "drops@laptop");
  ctl::JobAttach attach;
  attach.job_id = "lost";
  ASSERT_TRUE(back.send(attach));
  LaneBook book;
  book.accepted["lost"] = {};
  ASSERT_TRUE(book.pump_until(
      back,
      [&] { return !book.errors.empty() || (book.exits.count("lost") && book.all_delivered()); },
      60s))
      << book.out["lost"].size() << " bytes arrived\n" << d.log();
  ASSERT_TRUE(book.errors.empty()) << book.errors.begin()->second.message;
  EXPECT_EQ(book.exits["lost"].out_bytes, kBytes);
  EXPECT_EQ(book.out["lost"].size(), kBytes);
  EXPECT_EQ(book.out["lost"].substr(0, 17), "0123456789abcdef\n");
}

TEST(ServeSweep, AResubmissionRightAfterJobExitGetsThePreviousTailBeforeItsAcceptance) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  constexpr std::uint64_t kBytes = 8u << 20;
  WireClient c = connect_ready(d);
  const ctl::JobSubmit submit = printing("tail", kBytes);
  ASSERT_TRUE(c.send(submit));
  // Nothing read until the job has ended: its job_exit overtakes most of its output.
  ASSERT_TRUE(eventually([&] { return exit_recorded(home.path(), "tail"); }, 60s)) << d.log();
  std::uint64_t before_exit = 0;
  std::optional<ctl::JobExit> exit;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!exit) {
    auto msg = c.recv_before(deadline);
    ASSERT_TRUE(msg) << d.log();
    before_exit += c.lane(1).size();
    c.clear_lanes();
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) exit = *ex;
  }
  ASSERT_EQ(exit->out_bytes, kBytes);
  ASSERT_LT(before_exit, kBytes) << "the whole output came before the exit: nothing to cut";
  // The same id again at once, on the same connection.
  ASSERT_TRUE(c.send(submit));
  std::uint64_t before_accepted = before_exit;
  bool accepted = false;
  while (!accepted) {
    auto msg = c.recv_before(deadline);
    ASSERT_TRUE(msg) << before_accepted << " bytes before the connection ended\n" << d.log();
    before_accepted += c.lane(1).size();
    c.clear_lanes();
    ASSERT_FALSE(std::holds_alternative<ctl::JobRejected>(*msg));
    accepted = std::holds_alternative<ctl::JobAccepted>(*msg);
  }
  EXPECT_EQ(before_accepted, kBytes) << "the previous run's tail was cut";
  // The known job is streamed again from its first byte, and its exit told again.
  LaneBook again;
  again.owner[1] = again.owner[2] = "tail";
  again.accepted["tail"] = {};
  ASSERT_TRUE(again.pump_until(c, [&] { return again.all_delivered(); }, 60s)) << d.log();
  EXPECT_EQ(again.out["tail"].size(), kBytes);
}

TEST(ServeSweep, TheSizeFigureFollowsAJobsOutputSoonAfterItEnds) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), short_heartbeats());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  constexpr std::uint64_t kBytes = 24u << 20;
  ASSERT_TRUE(c.send(printing("grows", kBytes)));
  LaneBook book;
  ASSERT_TRUE(book.pump_until(
      c, [&] { return book.exits.count("grows") > 0 && book.all_delivered(); }, 60s))
      << d.log();
  const fs::path state = home.path() / "state";
  std::uint64_t shown = 0;
  std::uint64_t on_disk = 0;
  // The size probe's own period is ten minutes: only the job's end can explain a figure this
  // size within the wait.
  EXPECT_TRUE(eventually(
      [&] {
        auto hb = c.recv_as<ctl::Heartbeat>(5s);
        const RunResult du = run({"du", "-sk", state.string()});
        if (!hb || du.status != 0) return false;
        shown = hb->merovane_kb;
        on_disk = std::stoull(du.out);
        return shown * 10 <= on_disk * 11 && on_disk * 10 <= shown * 11;
      },
      60s))
      << "heartbeats show " << shown << " KiB, du -sk " << on_disk << " KiB";
}

}  // namespace
}  // namespace merovane::testing
