// A client that reads slowly while a large job fills its connection's data queue and thousands
// of short jobs come and go beside it: every byte on a job's lanes is that job's own, though
// lane pairs come round again while earlier jobs' chunks may still wait in the queue.
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/lane_book.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

class SlowLaneReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Heartbeats often: the book sees the last bytes of the lanes at the next message.
    daemon_ = std::make_unique<Daemon>(home_.path(), short_heartbeats());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }

  Subreaper subreaper_;
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(SlowLaneReader, ShortJobsBehindALargeOneGetOnlyTheirOwnBytes) {
  // Rounds of one large job and many short ones. The client reads nothing while it sends a
  // round's short jobs, so the large job's tail waits in the data queue after its streams have
  // ended while more jobs than there are pairs come and go; then it catches up, slowly.
  WireClient c = connect_ready(*daemon_);
  constexpr int kRounds = 13;
  constexpr int kShortPerRound = 150;  // more than the 127 pairs: the counter comes round
  constexpr std::uint64_t kBig = 600000;
  constexpr std::uint64_t kBytesPerSecond = 1u << 20;
  LaneBook book;
  std::size_t due = 0;  // jobs answered and finished (exited or refused) by the round's end
  auto finished = [&] { return book.rejected.size() + book.exits.size(); };
  for (int round = 0; round < kRounds; ++round) {
    const std::string big = "big" + std::to_string(round);
    ASSERT_TRUE(c.send(shell_job(big, fmt::format("yes {} | head -c {}", big, kBig))));
    ASSERT_TRUE(eventually([&] { return fs::exists(job_dir(home_.path(), big) / "exit.json"); }));
    std::string last;
    for (int i = 0; i < kShortPerRound; ++i) {
      last = fmt::format("s{}-{}", round, i);
      // Two jobs in three write nothing: their pairs are free as soon as they end.
      const std::string script = i % 3 == 0 ? "echo " + last : "true";
      ASSERT_TRUE(c.send(shell_job(last, script)));
    }
    due += 1 + kShortPerRound;
    ASSERT_TRUE(eventually([&] { return fs::exists(job_dir(home_.path(), last) / "exit.json"); }))
        << "round " << round << ": " << daemon_->log();
    // Catch up at the client's pace.
    const auto paced_from = std::chrono::steady_clock::now();
    const std::uint64_t booked_before = book.booked();
    while (finished() < due || !book.all_delivered()) {
      ASSERT_TRUE(book.pump(c)) << "round " << round << ": " << daemon_->log();
      const std::uint64_t read = book.booked() - booked_before;
      std::this_thread::sleep_until(paced_from +
                                    std::chrono::microseconds(read * 1000000 / kBytesPerSecond));
    }
  }
  std::size_t wrong = 0;
  for (const auto& [id, acc] : book.accepted) {
    const std::string out_log = slurp(job_dir(home_.path(), id) / "out.log");
    if (book.out[id] != out_log || !book.err[id].empty()) {
      ++wrong;
      ADD_FAILURE() << id << ": " << book.out[id].size() << " bytes on its lanes, "
                    << out_log.size() << " in out.log";
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << book.accepted.size() << " jobs";
  for (const auto& [id, rej] : book.rejected) EXPECT_EQ(rej.reason, no_free_lanes_reason(id));
  EXPECT_EQ(book.unowned, "");
}

}  // namespace
}  // namespace merovane::testing
