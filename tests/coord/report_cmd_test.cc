// `merovane-coordinator report`: the window a person asks for, and the table they read.
#include "coord/report_cmd.h"

#include <ostream>

#include <gtest/gtest.h>

#include "coord/cli.h"
#include "core/report/summarize.h"

namespace merovane::core::report {

/// A window as its bounds, for the cases that fail.
void PrintTo(const Window& w, std::ostream* os) {
  *os << "[" << w.from_ts << ", " << w.to_ts << ")";
}

}  // namespace merovane::core::report

namespace merovane::coord {
namespace {

namespace report = core::report;

// Each row gives one option, or none, against a fixed clock. The expected windows are half-open
// and end at now + 1, so a record stamped in the current second still counts: "90m" gives [now + 1
// - 5400, now + 1), and no option at all gives the same window as "24h".
TEST(ReportCmd, WindowsAskedFor) {
  const std::uint64_t now = 1741396500;  // 2025-03-08 01:15 UTC
  struct Case {
    std::optional<std::string> since, day;
    std::optional<report::Window> window;  // none: refused
  };
  // A length that reaches back before 1970 stops at 0 instead of wrapping, as the bounds are
  // unsigned: 100000 days is 8640000000 s, more than now + 1. A day runs from midnight to midnight
  // UTC, so 2025-03-07 ends at 1741392000. Refused are a zero length, a missing or upper-case
  // unit, a sign, a fraction, a date that does not exist, missing zero padding, trailing text and
  // a day before the epoch.
  const Case cases[] = {
      {std::nullopt, std::nullopt, report::Window{now + 1 - 86400, now + 1}},
      {"24h", std::nullopt, report::Window{now + 1 - 86400, now + 1}},
      {"90m", std::nullopt, report::Window{now + 1 - 5400, now + 1}},
      {"100000d", std::nullopt, report::Window{0, now + 1}},
      {std::nullopt, "2025-03-07", report::Window{1741305600, 1741392000}},
      {std::nullopt, "1970-01-01", report::Window{0, 86400}},
      {"0s", std::nullopt, std::nullopt},
      {"24", std::nullopt, std::nullopt},
      {"-1h", std::nullopt, std::nullopt},
      {"1.5h", std::nullopt, std::nullopt},
      {"24H", std::nullopt, std::nullopt},
      {std::nullopt, "2025-02-29", std::nullopt},
      {std::nullopt, "2025-3-7", std::nullopt},
      {std::nullopt, "2025-03-07x", std::nullopt},
      {std::nullopt, "1969-12-31", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string what = c.since.value_or("-") + " " + c.day.value_or("-");
    const auto got = report_window({.since = c.since, .day = c.day}, now);
    if (c.window) {
      ASSERT_TRUE(got) << what << ": " << got.error();
      EXPECT_EQ(*got, *c.window) << what;
    } else {
      ASSERT_FALSE(got) << what;
      // The message has to name the option at fault. The choice goes by whether day is set, not by
      // whether it has text, so the empty day still expects "--day".
      EXPECT_NE(got.error().find(c.day ? "--day" : "--since"), std::string::npos) << got.error();
    }
  }
}

// report_window() works out the bounds from the request alone; clip_to_records() then takes the
// request, those bounds and the oldest record, and says so when it moves the start.
TEST(ReportCmd, WindowsPastTheRecordsStartAtTheOldestOne) {
  const std::uint64_t now = 1741396500;  // 2025-03-08 01:15 UTC
  const std::uint64_t oldest = 1741305600;  // 2025-03-07 00:00 UTC
  struct Case {
    std::optional<std::string> since, day;
    std::optional<std::uint64_t> oldest;
    report::Window window;
    const char* said;  // none: as asked
  };
  // The length asked for decides, not merely a start before the oldest record: 3660d starts at
  // 1425172501, long before oldest, and stays as asked, while 3661d is moved. With no record to
  // start at, both bounds become now + 1. A --day window stays put even when it ends before the
  // oldest record.
  const Case cases[] = {
      {"99999d", std::nullopt, oldest, {oldest, now + 1},
       "--since 99999d reaches back past the records: the window starts at the oldest one "
       "(2025-03-07 00:00 UTC)"},
      {"3661d", std::nullopt, oldest, {oldest, now + 1}, "the window starts at the oldest one"},
      {"99999d", std::nullopt, std::nullopt, {now + 1, now + 1}, "the window is empty"},
      {"3660d", std::nullopt, oldest, {now + 1 - 3660 * 86400ull, now + 1}, nullptr},
      {"24h", std::nullopt, oldest, {now + 1 - 86400, now + 1}, nullptr},
      {std::nullopt, "1970-01-01", oldest, {0, 86400}, nullptr},
  };
  for (const auto& c : cases) {
    const ReportRequest request{.since = c.since, .day = c.day};
    const auto asked = report_window(request, now);
    ASSERT_TRUE(asked) << asked.error();
    const ClippedWindow got = clip_to_records(request, *asked, c.oldest);
    EXPECT_EQ(got.window, c.window) << c.since.value_or("-");
    if (c.said) {
      ASSERT_TRUE(got.said) << c.since.value_or("-");
      EXPECT_NE(got.said->find(c.said), std::string::npos) << *got.said;
    } else {
      // The streamed text is evaluated only if the expectation fails, which is when said holds a
      // value, so the dereference is valid.
      EXPECT_FALSE(got.said) << *got.said;
    }
  }
}

TEST(ReportCmd, CommandLine) {
  CliOutcome o = parse_command_line({"merovane-coordinator", "report", "--day", "2025-03-07",
                                     "--json"});
  EXPECT_EQ(o.verb, Verb::report);
  EXPECT_EQ(o.report.day, "2025-03-07");
  EXPECT_FALSE(o.report.since);
  EXPECT_TRUE(o.report.json);
  o = parse_command_line({"merovane-coordinator", "report"});
  EXPECT_EQ(o.verb, Verb::report);
  EXPECT_FALSE(o.report.json);
  // --since and --day exclude each other: given together they leave no verb to run and a usage
  // status, rather than one winning over the other.
  o = parse_command_line({"merovane-coordinator", "report", "--since", "1h", "--day",
                          "2025-03-07"});
  EXPECT_EQ(o.verb, std::nullopt);
  EXPECT_EQ(o.status, kExitUsage);
}

// ts is when the run ended, so it arrived at ts - wall_ms. The job id is built from ts, so runs
// that need distinct ids need distinct times.
core::incident::RunRecord run(std::uint64_t ts, std::string worker, std::uint64_t wall_ms,
                              std::optional<std::uint64_t> child_ms) {
  core::incident::RunRecord r;
  r.ts = ts;
  r.job_id = "j" + std::to_string(ts);
  r.argv0 = "make";
  r.worker = std::move(worker);
  r.repo = "hello";
  r.wall_ms = wall_ms;
  r.child_ms = child_ms;
  r.connect_ms = 20;
  r.placed_by = "auto";
  return r;
}

// Every section a person needs shows its figures: the headline per worker, the quantiles, the
// overlap per project, the contention, the receipts and the incidents.
TEST(ReportCmd, TableShowsEverySection) {
  const std::uint64_t from = 1741305600, to = from + 86400;
  // The first run spans 0 to 200 s and the second 150 to 250 s, so the second arrives during the
  // first. The names differ in case on purpose: both must land in the single row "big", with 100 +
  // 100 = 200 job seconds.
  std::vector<core::incident::RunRecord> runs = {
      run(from + 200, "Big", 200000, 100000),
      run(from + 250, "big", 100000, 100000),  // arrives at 150, while the first one's job runs
  };
  runs[1].sync_ms = 4000;
  // Arrives at 295 s, after both others ended, so it adds nothing to the contention count. It also
  // has no child time, which the table must cope with.
  runs.push_back(run(from + 300, "small", 5000, std::nullopt));
  runs.back().receipt = proto::jobs::Receipt::from_name("killed");
  core::incident::Incident disk;
  disk.ts = from + 10;
  disk.code = proto::error::MachineCode::disk_full;
  disk.kind = core::incident::IncidentKind::kNeedsYou;
  disk.worker = "Big";
  const std::vector<core::incident::Incident> incidents = {disk};
  const std::string t = report_table(report::summarize(runs, incidents, from, to, to));

  EXPECT_NE(t.find("fleet report 2025-03-07 00:00 to 2025-03-08 00:00 UTC (24 h): 3 run(s), "
                   "1 incident(s)"),
            std::string::npos)
      << t;
  // big: 200 job seconds of a day, all of them landed by automatic placement.
  EXPECT_NE(t.find("  big      200.0 s  0.2%  200.0 s   200.0 s  100.0%  idle"), std::string::npos)
      << t;
  EXPECT_NE(t.find("small"), std::string::npos) << t;
  EXPECT_NE(t.find("20/20 ms"), std::string::npos) << t;
  // One run alone has a sync time, so both quantiles show the same figure.
  EXPECT_NE(t.find("4000/4000 ms"), std::string::npos) << t;
  EXPECT_NE(t.find("hello"), std::string::npos) << t;
  const auto busy = t.find("runs that arrived while another run of their project ran");
  // Stops the test here if the heading is missing, because its position is where the next search
  // starts. Searching from there keeps the headline row of the same worker from matching.
  ASSERT_NE(busy, std::string::npos) << t;
  EXPECT_NE(t.find("  big            1       4.0 s       4000 ms", busy), std::string::npos) << t;
  // The two runs whose receipt was left as run() made it count as ok.
  EXPECT_NE(t.find("receipts: killed 1, ok 2"), std::string::npos) << t;
  EXPECT_NE(t.find("incidents: 1 - by kind: needs_you 1; by code: disk_full 1"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("disk full, by worker: big 1"), std::string::npos) << t;
}

TEST(ReportCmd, TableOfAnEmptyWindowAndOfHostileNames) {
  const std::uint64_t from = 1741305600, to = from + 3600;
  const std::string empty = report_table(report::summarize({}, {}, from, to, to));
  EXPECT_NE(empty.find("(1 h): 0 run(s), 0 incident(s)"), std::string::npos) << empty;
  EXPECT_NE(empty.find("no run went to a worker of the fleet in this window"), std::string::npos);
  EXPECT_NE(empty.find("incidents: none"), std::string::npos);

  // A worker or project name is what some client wrote: it must not drive the terminal.
  std::vector<core::incident::RunRecord> runs = {run(from + 5, "w\x1b[2J", 1000, 500)};
  // The name may still appear in the table, but its line break must not let "forged" begin a line
  // of its own.
  runs[0].repo = "p\r\nforged";
  const std::string t = report_table(report::summarize(runs, {}, from, to, to));
  EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
  EXPECT_EQ(t.find('\r'), std::string::npos) << t;
  EXPECT_EQ(t.find("\nforged"), std::string::npos) << t;
}

}  // namespace
}  // namespace merovane::coord
