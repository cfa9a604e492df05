// A job's end racing the janitor, many times over, with the janitor sweeping delivered verdicts
// every 100 ms: a slow reader still gets every byte its job_exit counts, and re-runs of one id
// that race the sweep of the run before are never refused and never lose their records.
#include <chrono>
#include <cstdint>
#include <string>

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
using proto::error::MachineCode;

/// Heartbeats often too: a client sees a job's last bytes at the next message after them.
EnvOverrides quick_janitor() {
  return short_heartbeats(
      {{"MEROVANE_JANITOR_PERIOD_MS", "100"}, {"MEROVANE_JANITOR_DELIVERED_LIFE_S", "0"}});
}

TEST(SweepStress, ASlowReaderOfA64MiBJobGetsEveryByteWhileFiftyOneOthersAreSwept) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), quick_janitor());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  constexpr std::uint64_t kBytes = 64u << 20;
  WireClient slow = connect_ready(d);
  ASSERT_TRUE(slow.send(shell_job("big", fmt::format("yes big | head -c {}", kBytes))));
  ASSERT_TRUE(eventually([&] { return fs::exists(job_dir(home.path(), "big") / "exit.json"); },
                         120s));
  // More delivered verdicts than the janitor keeps, each swept in its turn.
  WireClient other = connect_ready(d);
  for (int i = 0; i < 51; ++i) {
    const std::string id = "short" + std::to_string(i);
    ASSERT_TRUE(other.send(shell_job(id, "echo " + id)));
    LaneBook book;
    ASSERT_TRUE(book.pump_until(
        other, [&] { return book.exits.count(id) > 0 && book.all_delivered(); }))
        << d.log();
  }
  ASSERT_TRUE(eventually([&] { return !fs::exists(job_dir(home.path(), "short50")); }));
  LaneBook book;
  ASSERT_TRUE(book.pump_until(
      slow, [&] { return book.exits.count("big") > 0 && book.all_delivered(); }, 120s))
      << book.out["big"].size() << " of " << book.exits["big"].out_bytes << " bytes\n"
      << d.log();
  EXPECT_EQ(book.out["big"].size(), kBytes);
  EXPECT_EQ(book.exits["big"].out_bytes, kBytes);
}

TEST(SweepStress, AThousandReRunsOfOneIdRacingTheJanitorAreNeverRefusedAndKeepTheirRecords) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), quick_janitor());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  const fs::path dir = job_dir(home.path(), "x");
  // Each run leaves a few hundred folders beside its records: its sweep takes a while. It
  // prints its own pid: a fresh run tells apart from a replay of the known one.
  const ctl::JobSubmit x = shell_job(
      "x", "mkdir -p \"$MEROVANE_HOME/t/$$\" && cd \"$MEROVANE_HOME/t/$$\" && mkdir $(seq 300) "
           "&& echo run $$");
  constexpr int kRounds = 1000;
  int refused = 0;
  int lost_records = 0;
  int fresh_runs = 0;
  std::string last_output;
  for (int round = 0; round < kRounds; ++round) {
    LaneBook book;
    ASSERT_TRUE(c.send(x));
    ASSERT_TRUE(book.pump_until(c, [&] { return book.answered() > 0; })) << d.log();
    if (book.rejected.count("x")) {
      ++refused;
      ADD_FAILURE() << "round " << round << ": " << book.rejected["x"].reason;
      continue;
    }
    ASSERT_TRUE(book.pump_until(
        c, [&] { return book.exits.count("x") > 0 && book.all_delivered(); }, 60s))
        << "round " << round << ": job_accepted without all of its job_exit\n" << d.log();
    // A resubmission the janitor's sweep came before runs afresh; one it did not replays the
    // run before, output and all.
    const std::string& out = book.out["x"];
    if (!out.starts_with("run ") || !out.ends_with("\n")) {
      ADD_FAILURE() << "round " << round << ": the output was \"" << out << "\"";
    } else if (out != last_output) {
      ++fresh_runs;
      last_output = out;
    }
    // The folder is either gone whole (swept: moved aside) or holds every record of its run.
    std::error_code ec;
    if (fs::exists(dir, ec)) {
      const bool whole = fs::exists(dir / "meta.json") && fs::exists(dir / "exit.json") &&
                         fs::exists(dir / "out.log");
      // Swept between the look at the folder and the look at its files: gone whole after all.
      if (!whole && fs::exists(dir, ec)) {
        ++lost_records;
        ADD_FAILURE() << "round " << round << ": a run's records are gone from its folder";
      }
    }
  }
  RecordProperty("fresh_runs", fresh_runs);
  // Sweeps come every 100 ms, and a thousand rounds take seconds: many re-runs raced one.
  EXPECT_GE(fresh_runs, 10) << "the re-runs hardly ever came after a sweep: the race was not run";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(lost_records, 0);
  std::fprintf(stderr, "rounds %d fresh runs %d refused %d lost records %d\n", kRounds,
               fresh_runs, refused, lost_records);
}

}  // namespace
}  // namespace merovane::testing
