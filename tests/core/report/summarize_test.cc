/*
 * Checks how run records and incidents are condensed into a report. The first tests pin the shared
 * arithmetic: rounding, quantiles and interval overlap. The later ones build records by hand, pass
 * them to summarize() and compare one section at a time. A record's ts is the second at which the
 * run ended, while durations are in milliseconds, so arrivals and job starts are reckoned
 * backwards from ts. The window is half open: from belongs to it, to does not. Near the end,
 * random ledgers go through the files on disk and are compared with a slow pairwise scan.
 */
#include "core/report/summarize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/report/report_json.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::report {
namespace {

using incident::Incident;
using incident::RunRecord;
using proto::error::MachineCode;
using proto::jobs::Receipt;

constexpr std::uint64_t kDay = 86400;
// Midnight UTC, being 20154 times kDay, so the default window is one calendar day and busy
// percentages are shares of 86400 seconds.
constexpr std::uint64_t kFrom = 1741305600;  // 2025-03-07
constexpr std::uint64_t kTo = kFrom + kDay;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A fleet run ("ok") on `worker` ending at `ts`.
RunRecord run_on(std::string worker, std::uint64_t ts = kFrom + 1000) {
  // The optional fields stay unset, so a run counts as lacking them until a test fills them in.
  RunRecord r;
  r.ts = ts;
  r.job_id = "j";
  r.argv0 = "cargo";
  r.worker = std::move(worker);
  return r;
}

// Takes the record by value and hands it back, so that it can wrap run_on() inside an initializer
// list.
RunRecord with_receipt(RunRecord r, std::string_view receipt) {
  r.receipt = Receipt::from_name(receipt);
  return r;
}

Report summarize_runs(const std::vector<RunRecord>& runs, std::uint64_t from = kFrom,
                      std::uint64_t to = kTo) {
  // No incidents are passed, and the 7 is only the made_ts stamp of the report.
  return summarize(runs, {}, from, to, 7);
}

TEST(ReportRounding, OneDecimalHalvesAwayFromZero) {
  struct Case {
    double in, out;
  };
  // -0.25 becomes -2.5, then -3.0 with the addend, and ends as -0.3; 4.049 becomes 40.49, then
  // 40.99, and is cut to 40, so 4.0.
  const Case cases[] = {
      {0.0, 0.0},  {0.25, 0.3},  {-0.25, -0.3}, {0.35, 0.4},   {4.049, 4.0},
      {9.953, 10.0}, {9.942, 9.9}, {2.51, 2.5},   {0.04, 0.0},   {-0.04, -0.0},
      {1e15 + 0.05, 1e15 + 0.1}, {16.666666666666664, 16.7},
      // 0.15 is 0.1499999999999999944 as a double; times ten it rounds to 1.5 itself: up.
      {0.15, 0.2},
  };
  for (const auto& c : cases) {
    const double t = c.in * 10;
    // The addend is the largest double below 0.5. Adding 0.5 itself would lift 0.49999999999999994
    // to 1.0, whereas with this one an exact 0.5 still reaches 1.0, because the sum lies halfway
    // between two doubles and the tie goes to the even one.
    const double expected =
        std::trunc(t + (t >= 0 ? 0.49999999999999994 : -0.49999999999999994)) / 10;
    EXPECT_EQ(round_one_decimal(c.in), expected) << c.in;
    // Doubles near 1e15 are 0.125 apart. The input is stored as 1e15 and comes back as 1e15, but
    // the table's 1e15 + 0.1 is stored as 1e15 + 0.125, so this case is compared with the formula
    // alone.
    if (c.in != 1e15 + 0.05) {
      EXPECT_EQ(round_one_decimal(c.in), c.out) << c.in;
    }
  }
  EXPECT_EQ(round_half_away(0.5), 1.0);
  EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);
  EXPECT_EQ(round_half_away(1.5), 2.0);
  EXPECT_EQ(round_half_away(8.1), 8.0);
  EXPECT_EQ(round_half_away(-0.5), -1.0);
}

// The expectations fit a position of (n - 1) times the quantile, counted from 0 in the sorted
// values and rounded half away from zero. Ten values give 4.5 for the median, so position 5 and
// the value 6, and 8.1 for the ninetieth percentile, so position 8 and the value 9. Two values
// give 0.5, which picks the larger one.
TEST(ReportQuantiles, IndexesRoundHalfAwayWithoutInterpolation) {
  struct Case {
    std::vector<std::uint64_t> values;
    Quantiles expected;
  };
  // An expectation reads count, median, ninetieth percentile, then the sum in seconds: 1500 + 2549
  // = 4049 ms is 4.0, and the 55 ms of the ten values is 0.1. With kMax in the list twice, the sum
  // is held at kMax.
  const Case cases[] = {
      {{}, {0, 0, 0, 0.0}},
      {{40}, {1, 40, 40, 0.0}},
      {{20, 10}, {2, 20, 20, 0.0}},
      {{4, 3, 2, 1}, {4, 3, 4, 0.0}},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {10, 6, 9, 0.1}},
      {{1500, 2549}, {2, 2549, 2549, 4.0}},
      {{1550, 0}, {2, 1550, 1550, 1.6}},
      {{kMax, kMax, 5}, {3, kMax, kMax, round_one_decimal(static_cast<double>(kMax) / 1000)}},
  };
  for (const auto& c : cases) EXPECT_EQ(quantiles(c.values), c.expected) << c.values.size();
}

// An interval acts as a step up at its start and a step down at its end, and at equal times the
// step down comes first. That is why 0-60 and 60-120 peak at 1, and why the empty interval 100-100
// never lifts the level above 0.
TEST(ReportOverlap, EventsSortedByTimeThenChange) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    std::vector<P> pairs;
    Overlap expected;
  };
  // An expectation holds the peak, the minutes at two or more, and the minutes at three or more.
  // The three intervals ending at 300 are at least two deep from 60, which is 240 s or 4.0, and
  // three deep from 120, which is 180 s or 3.0. The reversed pair 100-40 steps down before it
  // steps up, so alone it peaks at 0.
  const Case cases[] = {
      {{}, {0, 0.0, 0.0}},
      {{{0, 60}, {60, 120}}, {1, 0.0, 0.0}},
      {{{0, 120}, {60, 180}}, {2, 1.0, 0.0}},
      {{{0, 300}, {60, 300}, {120, 300}}, {3, 4.0, 3.0}},
      {{{100, 40}}, {0, 0.0, 0.0}},
      {{{100, 40}, {0, 200}}, {1, 0.0, 0.0}},
      {{{100, 100}, {100, 100}}, {0, 0.0, 0.0}},
      {{{0, 90}, {0, 90}}, {2, 1.5, 0.0}},
      {{{0, kMax}, {0, kMax}, {0, kMax}}, {3, round_one_decimal(static_cast<double>(kMax) / 60),
                                          round_one_decimal(static_cast<double>(kMax) / 60)}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap(c.pairs), c.expected) << c.pairs.size();
}

TEST(ReportHeadline, WindowAndFleetRuns) {
  EXPECT_TRUE(summarize_runs({}).headline.empty());
  EXPECT_EQ(summarize_runs({}).runs, 0u);

  // The first run lies on the lower edge and counts. The second lies on the upper edge and the
  // third a second before the lower one, so both are left out.
  std::vector<RunRecord> runs = {run_on("mini", kFrom), run_on("mini", kTo), run_on("mini", kFrom - 1)};
  EXPECT_EQ(summarize_runs(runs).runs, 1u);
  // to <= from: nothing lies in the window.
  const Report backwards = summarize(runs, {}, kTo, kFrom, 7);
  EXPECT_EQ(backwards.runs, 0u);
  EXPECT_TRUE(backwards.headline.empty());

  // All seven runs are counted, but only two workers get a headline row. "Mini" and "mini" share
  // the lower-case row, "-" and "" name no worker, and local and bypass runs did not use the
  // fleet. A run with an empty receipt name still counts as a fleet run.
  runs = {run_on("Mini"), run_on("mini"), run_on("-"), run_on(""),
          with_receipt(run_on("local-box"), "local"), with_receipt(run_on("bypass-box"), "bypass"),
          with_receipt(run_on("odd"), "")};
  const Report r = summarize_runs(runs);
  EXPECT_EQ(r.runs, 7u);
  ASSERT_EQ(r.headline.size(), 2u);
  const Headline& mini = r.headline.at("mini");
  EXPECT_EQ(mini.child_s, 0.0);
  // Without an automatically placed run there is nothing to take a share of, so the share is
  // absent rather than 0.
  EXPECT_FALSE(mini.share_pct);
  EXPECT_EQ(mini.busy_pct, 0.0);
  EXPECT_TRUE(mini.idle);
  EXPECT_TRUE(r.headline.contains("odd"));
}

TEST(ReportHeadline, AutomaticPlacementAndShares) {
  auto job = [](std::string worker, std::uint64_t child_ms, std::optional<std::string> placed,
                std::optional<std::vector<std::string>> admits) {
    RunRecord r = run_on(std::move(worker));
    r.child_ms = child_ms;
    r.placed_by = std::move(placed);
    r.admits = std::move(admits);
    return r;
  };
  // The child time of an automatic run goes to landed_s of the worker that ran it and to
  // admitted_s of the workers that could have. big gets 10 from its own run and 6 from the list of
  // small's run, where "Big" matches despite its case. The placement name, by contrast, must match
  // exactly, so "Auto" adds its 4 s to child_s alone.
  const std::vector<RunRecord> runs = {
      job("big", 10000, "auto", std::nullopt),  // admitted by every worker, big included
      job("big", 4000, "Auto", std::nullopt),   // not automatic: child_s only
      job("small", 6000, "auto", std::vector<std::string>{"Big", "small", "ghost", "small"}),
      job("idle", 0, std::nullopt, std::nullopt),
  };
  const Report r = summarize_runs(runs);
  const Headline& big = r.headline.at("big");
  EXPECT_EQ(big.landed_s, 10.0);
  EXPECT_EQ(big.admitted_s, 16.0);
  EXPECT_EQ(big.share_pct, round_one_decimal(10.0 / 16.0 * 100));
  EXPECT_EQ(big.child_s, 14.0);
  const Headline& small = r.headline.at("small");
  EXPECT_EQ(small.landed_s, 6.0);
  EXPECT_EQ(small.admitted_s, 22.0);  // 10 from big's run, 6 twice from its own list
  const Headline& idle = r.headline.at("idle");
  EXPECT_EQ(idle.landed_s, 0.0);
  EXPECT_EQ(idle.admitted_s, 10.0);
  // Admitted time with nothing landed is a share of 0, unlike the absent share of the "sticky" run
  // below.
  EXPECT_EQ(idle.share_pct, 0.0);

  const Report none = summarize_runs({job("w", 1000, "sticky", std::nullopt)});
  EXPECT_FALSE(none.headline.at("w").share_pct);
}

TEST(ReportHeadline, IdleComparesTheRoundedBusyPercentage) {
  // 8600 s of 86400 is 9.953 percent, shown as 10.0 and not idle, although the exact value is
  // under 10. 8590 s is 9.942 percent, shown as 9.9 and idle. Judging the exact value would let
  // the flag contradict the printed number.
  for (auto [child_s, busy, idle] :
       {std::tuple{8600, 10.0, false}, std::tuple{8590, 9.9, true}}) {
    RunRecord r = run_on("w");
    r.child_ms = static_cast<std::uint64_t>(child_s) * 1000;
    const Headline h = summarize_runs({r}).headline.at("w");
    EXPECT_EQ(h.busy_pct, busy);
    EXPECT_EQ(h.idle, idle);
  }
}

TEST(ReportReceipts, CountsDegradedAndPlacement) {
  EXPECT_EQ(summarize_runs({}).receipts, Receipts{});
  EXPECT_EQ(summarize_runs({}).placement, Placement{});
  EXPECT_EQ(summarize_runs({}).coverage, Coverage{});

  // With 100 runs, one degraded run is one percent. The limit has to be exceeded: 5.0 is still
  // within it.
  for (auto [degraded, pct, over] : {std::tuple{6, 6.0, true}, std::tuple{5, 5.0, false}}) {
    std::vector<RunRecord> runs;
    for (int i = 0; i < 100; ++i) {
      RunRecord r = run_on("w");
      r.placed_by = "auto";
      if (i < degraded) {
        r = with_receipt(std::move(r), "local");
        r.reason = "degraded";
        r.refused_by = "w";
      }
      runs.push_back(r);
    }
    const Receipts rec = summarize_runs(runs).receipts;
    EXPECT_EQ(rec.degraded, static_cast<std::uint64_t>(degraded));
    EXPECT_EQ(rec.degraded_pct, pct);
    EXPECT_EQ(rec.degraded_over_limit, over);
  }

  // Reasons are tallied as spelt, so "Degraded" gets a row of its own and does not count as
  // degraded. A missing reason goes under "-".
  RunRecord odd_case = with_receipt(run_on("w"), "local");
  odd_case.reason = "Degraded";
  RunRecord no_refuser = with_receipt(run_on("w"), "local");
  no_refuser.reason = "degraded";
  RunRecord no_reason = with_receipt(run_on("w"), "local");
  RunRecord bypass = with_receipt(run_on("-"), "bypass");
  bypass.placed_by = "local";
  RunRecord one = run_on("w");
  one.admits = std::vector<std::string>{"w"};
  RunRecord two = run_on("w");
  two.admits = std::vector<std::string>{"w", "v"};
  // An empty list is still a list: it counts neither as admitting one worker nor as admitting all.
  RunRecord empty_list = run_on("w");
  empty_list.admits = std::vector<std::string>{};
  const Report r = summarize_runs({odd_case, no_refuser, no_reason, bypass, one, two, empty_list});
  EXPECT_EQ(r.receipts.by_receipt, (CountMap{{"bypass", 1}, {"local", 3}, {"ok", 3}}));
  EXPECT_EQ(r.receipts.local_by_reason, (CountMap{{"-", 1}, {"Degraded", 1}, {"degraded", 1}}));
  EXPECT_EQ(r.receipts.degraded, 1u);
  // Refusers are tallied for degraded runs only, so this entry comes from no_refuser; the other
  // two local runs lack the field as well but add nothing.
  EXPECT_EQ(r.receipts.refused_by, (CountMap{{"-", 1}}));
  EXPECT_EQ(r.placement.by_placed, (CountMap{{"-", 6}, {"local", 1}}));
  EXPECT_EQ(r.placement.admits_one, 1u);
  EXPECT_EQ(r.placement.admits_all, 0u);  // local and bypass runs are not fleet runs
  // The percentages have different bases: reason is missing from one of three local runs,
  // refused_by from the single degraded one.
  EXPECT_EQ(r.coverage.missing_pct.at("reason"), round_one_decimal(100.0 / 3));
  EXPECT_EQ(r.coverage.missing_pct.at("refused_by"), 100.0);
}

TEST(ReportCoverage, MissingFieldsAndUnreliableSections) {
  // 100 runs, `missing_placed` without placed_by, `missing_child` ok fleet runs without child_ms.
  auto runs_with = [](int missing_placed, int missing_child) {
    std::vector<RunRecord> runs;
    // The runs with the lowest indexes lack the field, so with 100 runs the count passed in is
    // also the percentage. sync_ms makes each of them a phase run, which holds phase_ms at 0.
    for (int i = 0; i < 100; ++i) {
      RunRecord r = run_on("w");
      if (i >= missing_placed) r.placed_by = "auto";
      if (i >= missing_child) r.child_ms = 1000;
      r.sync_ms = 5;
      runs.push_back(r);
    }
    return runs;
  };
  Coverage c = summarize_runs(runs_with(11, 20)).coverage;
  EXPECT_EQ(c.missing_pct,
            (std::map<std::string, double>{{"child_ms", 20.0}, {"phase_ms", 0.0}, {"placed_by", 11.0}}));
  // A section is unreliable when a field it needs is missing from more than 10 percent. The
  // headline needs both fields and here names placed_by, at 11, although child_ms is worse at 20;
  // it names child_ms when placed_by is within the limit, as in the (0, 11) ledger below.
  EXPECT_EQ(c.unreliable, (std::map<std::string, std::string>{{"concurrency", "child_ms"},
                                                               {"headline", "placed_by"},
                                                               {"same_repo_busy", "child_ms"}}));
  // Exactly 10 percent is still accepted.
  c = summarize_runs(runs_with(10, 10)).coverage;
  EXPECT_TRUE(c.unreliable.empty());
  c = summarize_runs(runs_with(0, 11)).coverage;
  EXPECT_EQ(c.unreliable.at("headline"), "child_ms");

  // No ok fleet run: no child_ms row, so nothing is unreliable through it.
  std::vector<RunRecord> refused;
  for (int i = 0; i < 10; ++i) refused.push_back(with_receipt(run_on("w"), "refused"));
  c = summarize_runs(refused).coverage;
  EXPECT_FALSE(c.missing_pct.contains("child_ms"));
  EXPECT_EQ(c.missing_pct.at("phase_ms"), 100.0);
  EXPECT_EQ(c.unreliable, (std::map<std::string, std::string>{{"headline", "placed_by"},
                                                               {"phases", "phase_ms"}}));
}

// Overhead is wall_ms less child_ms, and the unnamed part is what measured phases such as
// connect_ms do not explain. Both are worked out from the worker's totals, not run by run.
TEST(ReportPhases, StatisticsOverheadAndFlags) {
  auto phased = [](std::optional<std::uint64_t> connect, std::optional<std::uint64_t> sync,
                   std::optional<std::uint64_t> admit, std::uint64_t wall,
                   std::optional<std::uint64_t> child) {
    RunRecord r = run_on("w");
    r.connect_ms = connect;
    r.sync_ms = sync;
    r.admit_ms = admit;
    r.wall_ms = wall;
    r.child_ms = child;
    return r;
  };
  // No phase fields at all (an admit time alone does not make a phase run).
  Phases p = summarize_runs({phased(std::nullopt, std::nullopt, 5, 100, 50)}).phases.at("w");
  // The worker still has a row, so at() succeeds; only its content is empty.
  EXPECT_EQ(p, Phases{});

  // A phase run without child_ms counts in n and the statistics only.
  p = summarize_runs({phased(10, std::nullopt, std::nullopt, 100000, std::nullopt)}).phases.at("w");
  EXPECT_EQ(p.n, 1u);
  EXPECT_EQ(p.connect.n, 1u);
  // The 100 s of wall time is not taken for overhead, since without child_ms the job's part in it
  // is unknown.
  EXPECT_EQ(p.overhead_s, 0.0);

  // child_ms above wall_ms: no overhead, but its named phases still count.
  p = summarize_runs({phased(3000, std::nullopt, std::nullopt, 1000, 5000),
                      phased(0, std::nullopt, std::nullopt, 6000, 1000)})
          .phases.at("w");
  // The first run adds no overhead and 3000 ms named, the second 5000 ms and 0. The totals leave
  // 2000 ms unnamed, 40 percent of the overhead; run by run it would have been 5000 ms.
  EXPECT_EQ(p.overhead_s, 5.0);
  EXPECT_EQ(p.unnamed_s, 2.0);
  EXPECT_EQ(p.unnamed_pct, 40.0);
  EXPECT_TRUE(p.unnamed_over_limit);

  // overhead 40 ms: overhead_s 0.0 and so unnamed_pct 0.
  p = summarize_runs({phased(0, std::nullopt, std::nullopt, 1040, 1000)}).phases.at("w");
  EXPECT_EQ(p.overhead_s, 0.0);
  EXPECT_EQ(p.unnamed_pct, 0.0);

  // overhead 10000 ms against named 7500 and 7490 ms: 25.0 either way, not over the limit.
  for (std::uint64_t named : {7500u, 7490u}) {
    p = summarize_runs({phased(named, std::nullopt, std::nullopt, 20000, 10000)}).phases.at("w");
    EXPECT_EQ(p.overhead_s, 10.0);
    // 10000 less 7490 leaves 2510 ms, which rounds to 2.5 s. The percentage is taken from the
    // rounded seconds and gives 25.0, where the exact 25.1 would have crossed the limit.
    EXPECT_EQ(p.unnamed_s, 2.5);
    EXPECT_EQ(p.unnamed_pct, 25.0);
    EXPECT_FALSE(p.unnamed_over_limit);
  }

  // With one run the ninetieth percentile is that run's own value, so 10000 ms is the last one
  // that is not slow.
  for (auto [sync, slow] : {std::pair{10000u, false}, std::pair{10001u, true}}) {
    p = summarize_runs({phased(std::nullopt, sync, std::nullopt, 0, std::nullopt)}).phases.at("w");
    EXPECT_EQ(p.sync.p90_ms, sync);
    EXPECT_EQ(p.slow_sync, slow);
  }
}

TEST(ReportPhases, SumsSaturateInsteadOfWrapping) {
  RunRecord a = run_on("w");
  a.connect_ms = kMax;
  a.sync_ms = kMax;
  a.wall_ms = kMax;
  a.child_ms = 0;
  a.project = "p";
  // a has an overhead of kMax and b has none, as its child time equals its wall time, so the
  // overhead total lands exactly on the ceiling. The connect and sync sums would pass it and are
  // held there.
  RunRecord b = a;
  b.child_ms = kMax;
  const Report r = summarize_runs({a, b});
  const double max_s = round_one_decimal(static_cast<double>(kMax) / 1000);
  const Phases& p = r.phases.at("w");
  EXPECT_EQ(p.connect.sum_s, max_s);
  EXPECT_EQ(p.overhead_s, max_s);
  EXPECT_EQ(p.unnamed_s, 0.0);  // named saturates too, at or above overhead
  EXPECT_EQ(r.concurrency.at("p").child_s, max_s);
}

// The run spans the wall_ms before ts, and its job the last child_ms of that. With ts 200, wall
// 150000 and child 100000 it arrived at 50 and its job ran from 100 to 200.
RunRecord timed(std::string worker, std::string project, std::uint64_t ts, std::uint64_t wall_ms,
                std::optional<std::uint64_t> child_ms, std::optional<std::uint64_t> sync_ms = {}) {
  RunRecord r = run_on(std::move(worker), ts);
  r.project = std::move(project);
  r.wall_ms = wall_ms;
  r.child_ms = child_ms;
  r.sync_ms = sync_ms;
  return r;
}

TEST(ReportConcurrency, ProjectsAndOverlap) {
  RunRecord no_key = run_on("w");
  RunRecord empty_project = run_on("w");
  // A project that is present but empty hides the repo name, so this run gets no row. The repo is
  // used only when no project is set, as in by_repo.
  empty_project.project = "";
  empty_project.repo = "repo-ignored";
  RunRecord by_repo = run_on("w", kFrom + 120);
  by_repo.repo = "r";
  by_repo.wall_ms = 60000;
  const std::vector<RunRecord> runs = {
      no_key, empty_project, by_repo,
      timed("w", "Widgets", kFrom + 120, 120000, std::nullopt),
      timed("w", "Widgets", kFrom + 180, 120000, std::nullopt),
      timed("w", "widgets", kFrom + 180, 120000, 60000),
      // arrival before the epoch: 0
      timed("v", "early", 5, 10000, 1000),
  };
  // Starting the window at 0 lets in the run that ended at second 5.
  const Report r = summarize(runs, {}, 0, kTo, 7);
  EXPECT_EQ(r.concurrency.size(), 4u);
  EXPECT_FALSE(r.concurrency.contains(""));
  EXPECT_EQ(r.concurrency.at("r").offered, (Overlap{1, 0.0, 0.0}));
  const Concurrency& upper = r.concurrency.at("Widgets");
  EXPECT_EQ(upper.child_s, 0.0);
  // served looks at the job spans, and without child_ms there are none.
  EXPECT_EQ(upper.served, Overlap{});
  // offered looks at the spans from arrival to end: 0 to 120 s and 60 to 180 s after kFrom share
  // 60 s, or 1.0 minute. The "widgets" run has the same times but stays out, because project names
  // keep their case.
  EXPECT_EQ(upper.offered, (Overlap{2, 1.0, 0.0}));
  const Concurrency& lower = r.concurrency.at("widgets");
  EXPECT_EQ(lower.child_s, 60.0);
  EXPECT_EQ(lower.served, (Overlap{1, 0.0, 0.0}));
  // The run ended at 5 after 10 s, so its arrival is held at 0 and the span 0 to 5 counts. A start
  // that wrapped would lie after the end and give a peak of 0.
  EXPECT_EQ(r.concurrency.at("early").offered, (Overlap{1, 0.0, 0.0}));
}

TEST(ReportSameRepoBusy, ArrivalsWhileAnotherJobRuns) {
  // B's job runs from 100 to 200 on w.
  const RunRecord b = timed("w", "p", 200, 150000, 100000);
  auto a_arriving = [](std::uint64_t at, std::string worker = "w", std::string project = "p") {
    // arrives at `at`, ends 1000 s later, without a job time of its own
    return timed(std::move(worker), std::move(project), at + 1000, 1000000, std::nullopt, 4000);
  };
  struct Case {
    std::string name;
    RunRecord a;
    bool counts;
  };
  // The job span includes its start, 100, and excludes its end, 200.
  const Case cases[] = {
      {"inside", a_arriving(150), true},
      {"at the job start", a_arriving(100), true},
      {"at the job end", a_arriving(200), false},
      {"before", a_arriving(99), false},
      {"other worker", a_arriving(150, "v"), false},
      {"other project", a_arriving(150, "w", "q"), false},
      {"project differing in case", a_arriving(150, "w", "P"), false},
  };
  for (const auto& c : cases) {
    const Report r = summarize_runs({c.a, b}, 0);
    if (!c.counts) {
      EXPECT_FALSE(r.same_repo_busy.contains("w")) << c.name;
      continue;
    }
    ASSERT_TRUE(r.same_repo_busy.contains("w")) << c.name;
    // One arrival, the sync time of such arrivals in seconds, and the longest single sync in
    // milliseconds.
    EXPECT_EQ(r.same_repo_busy.at("w"), (SameRepoBusy{1, 4.0, 4000})) << c.name;
  }
  // B arrived at 50, before A's (absent) job: B does not count because of A.
  EXPECT_FALSE(summarize_runs({b}, 0).same_repo_busy.contains("w"));
  // A run never counts against its own job; an equal record elsewhere is another run.
  const RunRecord self = timed("w", "p", 200, 150000, 190000, 700);
  EXPECT_FALSE(summarize_runs({self}, 0).same_repo_busy.contains("w"));
  // Each copy arrives during the other's job, so both count, and 700 ms twice is 1.4 s.
  EXPECT_EQ(summarize_runs({self, self}, 0).same_repo_busy.at("w"),
            (SameRepoBusy{2, 1.4, 700}));
}

TEST(ReportIncidents, TallyOfTheWindow) {
  auto inc = [](std::uint64_t ts, MachineCode code, std::optional<std::string> worker,
                incident::IncidentKind kind = incident::IncidentKind::kNeedsYou) {
    Incident i;
    i.ts = ts;
    i.code = code;
    i.kind = kind;
    i.worker = std::move(worker);
    return i;
  };
  EXPECT_EQ(summarize({}, {}, kFrom, kTo, 7).incidents, Incidents{});
  // Four of the six fall in the window; those at kTo and just before kFrom drop out. "Big" and
  // "big" share a row, and the incident without a worker goes under "-".
  const std::vector<Incident> incidents = {
      inc(kFrom, MachineCode::disk_full, "Big"),
      inc(kFrom + 5, MachineCode::disk_full, "big"),
      inc(kFrom + 6, MachineCode::disk_full, std::nullopt),
      inc(kTo, MachineCode::disk_full, "big"),
      inc(kFrom - 1, MachineCode::transient, "big"),
      inc(kFrom + 7, MachineCode::transient, "big", incident::IncidentKind::kInfo),
  };
  const Incidents t = summarize({}, incidents, kFrom, kTo, 7).incidents;
  EXPECT_EQ(t.total, 4u);
  EXPECT_EQ(t.by_kind, (CountMap{{"info", 1}, {"needs_you", 3}}));
  EXPECT_EQ(t.by_code, (CountMap{{"disk_full", 3}, {"transient", 1}}));
  EXPECT_EQ(t.disk_full_by_worker, (CountMap{{"-", 1}, {"big", 2}}));

  // A latch raised and resolved in the window counts twice.
  Incident raised = inc(kFrom + 10, MachineCode::transient, "big");
  raised.latch = incident::Latch::kUntilCleared;
  Incident resolved = inc(kFrom + 20, MachineCode::transient, "big", incident::IncidentKind::kInfo);
  resolved.latch = incident::Latch::kResolved;
  const std::vector<Incident> latch = {raised, resolved};
  EXPECT_EQ(summarize({}, latch, kFrom, kTo, 7).incidents.total, 2u);
}

// ---- the pairwise scan as an oracle ----

// Same-project contention exactly as a scan of each worker's runs for every arrival finds it.
std::map<std::string, SameRepoBusy> pairwise_busy(const std::vector<RunRecord>& runs,
                                                  std::uint64_t from, std::uint64_t to) {
  auto key_of = [](const RunRecord& r) -> const std::string* {
    // Both branches are members of the record, so k refers to one of them and the returned pointer
    // stays valid as long as the record does. A null result means the run belongs to no project.
    const auto& k = r.project ? r.project : r.repo;
    return k && !k->empty() ? &*k : nullptr;
  };
  // Holds the difference at 0, so that a duration longer than ts gives the epoch and not a huge
  // time.
  auto sat = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  // The groups point into runs, which lets the scan exclude a run by its address and still match
  // an equal record stored elsewhere.
  std::map<std::string, std::vector<const RunRecord*>> groups;
  for (const RunRecord& r : runs) {
    if (r.ts < from || r.ts >= to) continue;
    const auto kind = r.receipt.kind();
    if (kind == Receipt::Kind::local || kind == Receipt::Kind::bypass) continue;
    if (r.worker.empty() || r.worker == "-") continue;
    groups[worker_key(r.worker)].push_back(&r);
  }
  std::map<std::string, SameRepoBusy> out;
  for (const auto& [worker, group] : groups) {
    SameRepoBusy e;
    double total = 0;
    for (const RunRecord* a : group) {
      const std::string* ka = key_of(*a);
      if (ka == nullptr) continue;
      const std::uint64_t arrival = sat(a->ts, a->wall_ms / 1000);
      for (const RunRecord* b : group) {
        const std::string* kb = key_of(*b);
        // A run without child_ms can arrive but cannot keep the worker busy, having no known job
        // span.
        if (b == a || kb == nullptr || *kb != *ka || !b->child_ms) continue;
        const std::uint64_t start = sat(b->ts, *b->child_ms / 1000);
        if (start <= arrival && arrival < b->ts) {
          ++e.arrivals;
          const std::uint64_t s = a->sync_ms.value_or(0);
          total += static_cast<double>(s) / 1000.0;
          e.max_sync_ms = std::max(e.max_sync_ms, s);
          // One running job is enough. Without the break, an arrival during two jobs would be
          // counted twice, sync time included.
          break;
        }
      }
    }
    if (e.arrivals == 0) continue;
    e.sync_s = round_one_decimal(total);
    out.emplace(worker, e);
  }
  return out;
}

// Random ledgers with many ties: few workers (case twins), few projects (case twins, empty,
// missing), coarse times, zero and missing durations.
std::vector<RunRecord> random_runs(std::mt19937_64& rng, std::size_t n) {
  const char* workers[] = {"mini", "Mini", "studio", "-", ""};
  const std::optional<std::string> projects[] = {"p", "P", "q", "", std::nullopt};
  const char* receipts[] = {"ok", "ok", "ok", "local", "bypass", "infra", "killed"};
  auto pick = [&](std::size_t size) { return static_cast<std::size_t>(rng() % size); };
  // A quarter of the values are missing, a fifth of the rest are zero, and the others lie below
  // limit.
  auto maybe = [&](std::uint64_t limit) -> std::optional<std::uint64_t> {
    if (pick(4) == 0) return std::nullopt;
    return pick(5) == 0 ? 0 : rng() % limit;
  };
  std::vector<RunRecord> runs;
  for (std::size_t i = 0; i < n; ++i) {
    // The ends fall between 50 s before the window and 349 s into it, so about one run in eight is
    // filtered out. Durations reach almost 300 s, which makes overlaps common in so short a span.
    RunRecord r = run_on(workers[pick(5)], kFrom - 50 + pick(400));
    r.receipt = Receipt::from_name(receipts[pick(7)]);
    r.project = projects[pick(5)];
    // The repo matters only where the project is missing; its "p" can then tie with a run whose
    // project is "p".
    if (pick(3) == 0) r.repo = pick(2) ? "p" : "r";
    r.wall_ms = pick(5) == 0 ? 0 : rng() % 300000;
    r.child_ms = maybe(300000);
    r.sync_ms = maybe(20000);
    r.connect_ms = maybe(500);
    r.queue_ms = maybe(2000);
    if (pick(2)) r.placed_by = pick(2) ? "auto" : "sticky";
    if (pick(3) == 0) r.admits = std::vector<std::string>{"MINI", "studio"};
    runs.push_back(std::move(r));
  }
  return runs;
}

TEST(ReportSameRepoBusy, MatchesThePairwiseScanOverRandomLedgers) {
  std::mt19937_64 rng(20250307);
  std::size_t busy_workers = 0;
  for (int round = 0; round < 40; ++round) {
    // A fresh directory for each round keeps the ledger to that round's runs.
    testing::TempDir dir;
    paths::Paths paths;
    paths.home = dir.path();
    const auto runs = random_runs(rng, 1 + static_cast<std::size_t>(rng() % 120));
    for (const auto& r : runs) incident::append_run(paths, r);
    const Report got = from_ledgers(paths, kFrom, kTo, 99);
    // Copying got and replacing one section means the comparison can fail only over
    // same_repo_busy.
    Report expected = got;
    // The scan reads the ledger back instead of using runs, so both sides see the records after
    // the same trip through the file. It reads from 0 and applies the window itself.
    expected.same_repo_busy = pairwise_busy(incident::read_runs_since(paths, 0), kFrom, kTo);
    ASSERT_EQ(report_json(got), report_json(expected)) << "round " << round;
    busy_workers += got.same_repo_busy.size();
  }
  EXPECT_GT(busy_workers, 10u);  // the random ledgers do reach the interesting cases
}

TEST(ReportFromLedgers, ReadsBothLedgersFromTheWindowStart) {
  testing::TempDir dir;
  paths::Paths paths;
  paths.home = dir.path();
  // Nothing has been appended yet, so absent ledgers must give the same line as empty input.
  EXPECT_EQ(daily_line("x", from_ledgers(paths, kFrom, kTo, 5)),
            daily_line("x", summarize({}, {}, kFrom, kTo, 5)));
  RunRecord before = run_on("w", kFrom - 1);
  RunRecord inside = run_on("w", kFrom);
  inside.child_ms = 1000;
  incident::append_run(paths, before);
  incident::append_run(paths, inside);
  Incident i;
  i.ts = kFrom + 3;
  i.code = MachineCode::disk_full;
  i.key = "disk:w";
  incident::append(paths, i);
  const Report r = from_ledgers(paths, kFrom, kTo, 5);
  EXPECT_EQ(r.runs, 1u);
  EXPECT_EQ(r.headline.at("w").child_s, 1.0);
  EXPECT_EQ(r.incidents.total, 1u);
  // The timestamp is the one handed in, not a clock reading.
  EXPECT_EQ(r.made_ts, 5u);
}

}  // namespace
}  // namespace merovane::core::report
