// The fleet report over large ledgers. One run of everything; the ratios are printed after the
// table:
//   - summarize_1m_vs_100k: summarize over 1M runs ÷ over 100k runs (goal: at most 12, so
//     the report grows close to linearly even with a tenth of the runs on one worker and project,
//     where contention used to be a scan of the worker's runs for every arrival);
//   - parse_vs_summarize_1m: parse_run of 1M ledger lines ÷ summarize over the same 1M runs
//     (goal: at most 2, reading the ledger costs no more than twice the report made from it);
//   - pairwise_vs_summarize_100k: the former per-arrival scan of the contention section alone ÷
//     the whole summarize, both over 100k runs (what the sorted-interval count saves).
// Runs: 50 workers, 20 projects; a tenth of the runs on worker w00 for project "hot".

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/report/summarize.h"
#include "core/state/run_ledger.h"

namespace {

namespace incident = merovane::core::incident;
namespace report = merovane::core::report;
using incident::RunRecord;

constexpr std::uint64_t kFrom = 1741305600;
constexpr std::uint64_t kDaySeconds = 86400;

std::vector<RunRecord> make_runs(std::size_t n) {
  std::mt19937_64 rng(n);
  std::vector<std::string> workers, projects;
  for (int i = 0; i < 50; ++i) workers.push_back(fmt::format("w{:02}", i));
  for (int i = 0; i < 20; ++i) projects.push_back(fmt::format("github.com/acme/p{:02}", i));
  std::vector<RunRecord> runs;
  runs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RunRecord r;
    r.ts = kFrom + rng() % kDaySeconds;
    r.job_id = fmt::format("job-{:08}", i);
    r.argv0 = "cargo";
    r.goal = "test";
    const bool hot = i % 10 == 0;
    r.worker = hot ? workers[0] : workers[rng() % workers.size()];
    r.project = hot ? std::string("hot") : projects[rng() % projects.size()];
    r.wall_ms = 1000 + rng() % 600000;
    r.child_ms = r.wall_ms - rng() % 1000;
    r.connect_ms = rng() % 200;
    r.sync_ms = rng() % 15000;
    r.queue_ms = rng() % 3000;
    if (rng() % 3 == 0) r.admit_ms = rng() % 50;
    r.placed_by = rng() % 4 == 0 ? "sticky" : "auto";
    if (rng() % 5 == 0) r.admits = std::vector<std::string>{workers[rng() % workers.size()]};
    if (rng() % 50 == 0) {
      r.receipt = merovane::proto::jobs::Receipt(merovane::proto::jobs::Receipt::Kind::local);
      r.reason = "degraded";
      r.refused_by = r.worker;
    }
    runs.push_back(std::move(r));
  }
  return runs;
}

const std::vector<RunRecord>& runs_of(std::size_t n) {
  static std::map<std::size_t, std::vector<RunRecord>> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, make_runs(n)).first;
  return it->second;
}

void BM_Summarize(benchmark::State& state) {
  const auto& runs = runs_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(report::summarize(runs, {}, kFrom, kFrom + kDaySeconds, kFrom));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * runs.size()));
}
// The machine is shared: each ratio takes the fastest of several repetitions.
BENCHMARK(BM_Summarize)->Arg(100000)->Arg(1000000)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_ParseRun(benchmark::State& state) {
  std::vector<std::string> lines;
  {
    const auto& runs = runs_of(static_cast<std::size_t>(state.range(0)));
    lines.reserve(runs.size());
    for (const auto& r : runs) lines.push_back(incident::run_line(r));
  }
  for (auto _ : state) {
    std::size_t parsed = 0;
    for (const auto& line : lines) parsed += incident::parse_run(line).has_value();
    if (parsed != lines.size()) state.SkipWithError("a line did not parse");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_ParseRun)->Arg(1000000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The contention section as a scan of the worker's runs for every arrival.
std::uint64_t pairwise_arrivals(const std::vector<RunRecord>& runs) {
  std::map<std::string, std::vector<const RunRecord*>> groups;
  for (const auto& r : runs) groups[report::worker_key(r.worker)].push_back(&r);
  auto sat = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::uint64_t arrivals = 0;
  for (const auto& [worker, group] : groups) {
    for (const RunRecord* a : group) {
      const std::uint64_t t = sat(a->ts, a->wall_ms / 1000);
      for (const RunRecord* b : group) {
        if (b == a || !b->child_ms || *b->project != *a->project) continue;
        if (sat(b->ts, *b->child_ms / 1000) <= t && t < b->ts) {
          ++arrivals;
          break;
        }
      }
    }
  }
  return arrivals;
}

void BM_PairwiseContention(benchmark::State& state) {
  const auto& runs = runs_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pairwise_arrivals(runs));
}
BENCHMARK(BM_PairwiseContention)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  const double s100k = r.time("BM_Summarize/100000/");
  const double s1m = r.time("BM_Summarize/1000000/");
  const double parse = r.time("BM_ParseRun/1000000/");
  const double pairwise = r.time("BM_PairwiseContention/100000/");
  if (s100k > 0) std::printf("summarize_1m_vs_100k       %.2f (goal <= 12)\n", s1m / s100k);
  if (s1m > 0 && parse > 0) {
    std::printf("parse_vs_summarize_1m      %.2f (goal <= 2)\n", parse / s1m);
  }
  if (s100k > 0) std::printf("pairwise_vs_summarize_100k %.1f\n", pairwise / s100k);
}

}  // namespace

int main(int argc, char** argv) {
  merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
  return 0;
}
