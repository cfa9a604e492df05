/*
 * Runs the sealing task to its end against a temporary home and judges it by the log lines it
 * leaves and by what lies at the daily.jsonl path. Both tests write one run record, fix the clock,
 * let the task make a few rounds one millisecond apart and compare the captured events. The
 * capture has to exist before the task runs, since the events are read back from it.
 */
#include "coord/daily_seal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/log/capture.h"
#include "core/report/seal.h"
#include "core/state/run_ledger.h"
#include "tests/coord/task_io.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

namespace tel = core::telemetry;

struct SealEvent {
  // `error` holds either "set" or nothing, so a test can ask whether an error was logged without
  // depending on its wording.
  std::string level, message, day, error;
  bool operator==(const SealEvent&) const = default;
};

std::vector<SealEvent> seal_events(const tel::ScopedCapture& cap) {
  std::vector<SealEvent> out;
  for (const auto& line : cap.lines()) {
    auto j = nlohmann::json::parse(line);
    if (j.value("target", "") != "merovane_coordinator") continue;
    out.push_back({j.value("level", ""), j.value("message", ""), j.value("day", ""),
                   j.value("error", "").empty() ? "" : "set"});
  }
  return out;
}

void run_task(const core::paths::Paths& paths, DailySealOptions options) {
  asio::io_context& io = testing_io::task_loop();
  asio::co_spawn(io, daily_seal(paths, std::move(options)), asio::detached);
  // run() returns only when the loop has no work left, so `rounds` must be finite or the test
  // would hang here.
  io.run();
}

TEST(DailySealTask, LogsEachSealedDayAndSealsOnce) {
  testing::TempDir dir;
  core::paths::Paths paths;
  paths.home = dir.path();
  core::incident::RunRecord first;
  first.ts = 1740909600;  // 2025-03-02 10:00 UTC
  first.job_id = "j";
  first.argv0 = "cargo";
  first.worker = "mini";
  core::incident::append_run(paths, first);

  tel::ScopedCapture cap("merovane_coordinator=trace", /*json=*/true);
  int clock_reads = 0;
  DailySealOptions options;
  options.period = std::chrono::milliseconds(1);
  options.rounds = 2;
  options.now = [&] {
    ++clock_reads;
    return std::uint64_t{1741396500};  // 2025-03-08 01:15 UTC
  };
  run_task(paths, options);
  // One clock reading per round.
  EXPECT_EQ(clock_reads, 2);
  const auto events = seal_events(cap);
  // The run is from 2 March and the clock stands on 8 March: the days between are sealed, 3 to 7
  // March. The second round finds them done, so there are five events and not ten.
  ASSERT_EQ(events.size(), 5u);
  const char* days[] = {"2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i], (SealEvent{"INFO", "daily verdict sealed", days[i], ""}));
  }
  EXPECT_EQ(testing::slurp(core::report::daily_jsonl(paths)).find("2025-03-02"), std::string::npos);
}

TEST(DailySealTask, AnUnreadableFileWarnsOncePerPassAndAppendsNothing) {
  testing::TempDir dir;
  core::paths::Paths paths;
  paths.home = dir.path();
  core::incident::RunRecord first;
  first.ts = 0;
  first.job_id = "j";
  first.argv0 = "cargo";
  first.worker = "mini";
  core::incident::append_run(paths, first);
  // A directory where the file should be makes the read and the append fail while the rest of the
  // home stays usable.
  std::filesystem::create_directory(core::report::daily_jsonl(paths));

  tel::ScopedCapture cap("merovane_coordinator=trace", /*json=*/true);
  DailySealOptions options;
  options.period = std::chrono::milliseconds(1);
  options.rounds = 3;
  options.now = [] { return std::uint64_t{1741396500}; };
  run_task(paths, options);
  const auto events = seal_events(cap);
  // Three rounds give three warnings, so a failed pass does not end the loop.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_EQ(e, (SealEvent{"WARN",
                            "daily report not written to daily.jsonl - tried again within the hour",
                            "", "set"}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(core::report::daily_jsonl(paths)));
}

}  // namespace
}  // namespace merovane::coord
