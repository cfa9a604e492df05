// The snapshot builder against a full home: 50 workers with running jobs, fabric entries and
// repository loads in the live map; jobs.jsonl near its 4 MiB rotation size plus a full ".1";
// incidents.jsonl near 512 KiB plus ".1" with 200 open latches. The ratios are printed after the
// table, each against the baseline (median of one cold read and parse of the same inputs by the
// same readers):
//   - warm_p99_vs_cold: p99 of a build whose ledgers are unchanged (goal: at most 0.2);
//   - append_vs_cold: median of a build after one line was appended to jobs.jsonl (goal: at
//     most 1.5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "coord/snapshot.h"
#include "core/config/config.h"
#include "core/config/workers.h"
#include "core/state/incident.h"
#include "core/state/run_ledger.h"
#include "core/state/runtime_state.h"
#include "core/state/switch_state.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane;
using Seconds = std::chrono::duration<double>;

// Times snapshot builds in-process, with no coordinator running: the ledgers and roster are real
// files in a temporary directory, while the workers' live state is a map held in memory. The home
// is built once and shared by the registered benchmark and by the hand-timed loops in main that
// yield the ratios. Those loops run in a fixed order, cold reads, then warm builds, then appends,
// because appending changes jobs.jsonl and the earlier samples must see it untouched.
struct Home {
  fs::path dir;
  core::paths::Paths paths;
  std::map<std::string, coord::WorkerLive> live;
};

// Everything that varies follows from `i`, so equal indices give equal records: 57 gives
// job-00000057 on worker w07.
core::incident::RunRecord run_of(int i) {
  core::incident::RunRecord r;
  r.ts = 1'800'000'000 + static_cast<std::uint64_t>(i);
  r.job_id = fmt::format("job-{:08}", i);
  r.argv0 = "cargo";
  r.worker = fmt::format("w{:02}", i % 50);
  r.repo = "github.com/acme/p01";
  r.project = "p01";
  r.branch = "main";
  r.wall_ms = 1234;
  r.detail = std::string(120, 'd');
  return r;
}

// Writes whole lines only and stops at the first that reaches `size`, so the file can overshoot by
// less than one line. `make_line` must not return empty text, or the loop would not end.
void fill_to(const fs::path& file, std::uint64_t size, auto make_line) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) text += make_line(i);
  FILE* f = std::fopen(file.c_str(), "w");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

Home make_home() {
  char tmpl[] = "/tmp/mv.XXXXXX";
  Home h;
  h.dir = ::mkdtemp(tmpl);
  h.paths = core::paths::Paths{h.dir, h.dir / "state", h.dir / "logs", h.dir / "run"};
  std::string roster = "schema = 1\n";
  for (int w = 0; w < 50; ++w) {
    roster += fmt::format("[[worker]]\nid = \"w{:02}\"\ntransport = \"ssh\"\nhost = \"w{:02}.lan\"\nfabric = true\n", w, w);
    coord::WorkerLive live;
    live.last_heartbeat = coord::Clock::now();
    live.build = "0.3.10+abc";
    live.os = "linux";
    live.slots = 8;
    for (int j = 0; j < 4; ++j) {
      proto::ui::RunningView r;
      r.worker = fmt::format("w{:02}", w);
      r.job_id = fmt::format("j{}-{}", w, j);
      r.argv0 = "cargo";
      r.state = "running";
      live.running.push_back(r);
      proto::fabric::FabricEntry fe;
      fe.name = fmt::format("svc{}", j);
      live.fabric.push_back(fe);
      proto::repo::RepoLoad rl;
      rl.ident = fmt::format("github.com/acme/p{:02}", j);
      live.repos.push_back(rl);
    }
    // Stored only after the inner loop has filled `live`, since this copies it. The key must match
    // the roster's id, such as "w07".
    h.live[fmt::format("w{:02}", w)] = live;
  }
  FILE* f = std::fopen((h.dir / "workers.toml").c_str(), "w");
  std::fputs(roster.c_str(), f);
  std::fclose(f);
  auto run_line = [](int i) { return core::incident::run_line(run_of(i)); };
  fill_to(h.dir / "jobs.jsonl.1", 4u << 20, run_line);
  fill_to(h.dir / "jobs.jsonl", (4u << 20) - 4096, run_line);
  auto incident_line = [](int i) {
    core::incident::Incident inc;
    inc.ts = 1'800'000'000 + static_cast<std::uint64_t>(i);
    inc.key = fmt::format("latch:{}", i % 200);
    inc.latch = core::incident::Latch::kUntilCleared;
    inc.kind = core::incident::IncidentKind::kNeedsYou;
    inc.headline = "something needs you";
    inc.detail = std::string(80, 'x');
    return core::incident::incident_line(inc);
  };
  fill_to(h.dir / "incidents.jsonl.1", 512u << 10, incident_line);
  fill_to(h.dir / "incidents.jsonl", (512u << 10) - 2048, incident_line);
  return h;
}

// Cold means that no SnapshotCaches is involved; the kernel's page cache is not dropped, so this
// is mostly parsing rather than disk time.
double cold_read(const Home& h) {
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(core::state::load(h.paths));
  benchmark::DoNotOptimize(core::config::load_workers(h.paths));
  benchmark::DoNotOptimize(core::state::load_runtime(h.paths));
  benchmark::DoNotOptimize(core::config::load(h.paths));
  benchmark::DoNotOptimize(core::incident::read_runs(h.paths, 400));
  benchmark::DoNotOptimize(core::incident::open_latches(h.paths));
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// Whether a build is warm depends on what earlier calls left in `caches`. The time includes
// destroying the returned snapshot, a temporary that ends with the statement.
double build_once(const Home& h, coord::SnapshotCaches& caches) {
  auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(
      coord::build_snapshot_from(h.paths, h.live, 1, coord::SnapshotClock::now(), caches));
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so the caller's samples keep their order; `v` must not be empty. For 300 samples,
// q = 0.99 picks index 297, the third largest; for 15, q = 0.5 picks index 7, the middle one.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Benchmark functions receive only their State, so main sets this before running them; it points
// at main's local, which outlives the run.
Home* g_home = nullptr;

void BM_WarmBuild(benchmark::State& state) {
  const Home& h = *g_home;
  coord::SnapshotCaches caches;
  // Fills the caches outside the timed loop, so the first build is not counted.
  build_once(h, caches);
  for (auto _ : state) build_once(h, caches);
}
BENCHMARK(BM_WarmBuild);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Home h = make_home();
  g_home = &h;
  benchmark::RunSpecifiedBenchmarks();
  std::vector<double> cold, warm, append;
  for (int i = 0; i < 15; ++i) cold.push_back(cold_read(h));
  coord::SnapshotCaches caches;
  // Discarded on purpose: it fills the fresh caches, which would otherwise put a cold build among
  // the warm samples.
  build_once(h, caches);
  for (int i = 0; i < 300; ++i) warm.push_back(build_once(h, caches));
  for (int i = 0; i < 15; ++i) {
    // Outside the timed part, so only the build after it is measured. Indices from 1'000'000 lie
    // beyond those used to fill the file, giving new job ids and later timestamps.
    core::incident::append_run(h.paths, run_of(1'000'000 + i));
    append.push_back(build_once(h, caches));
  }
  const double base = quantile(cold, 0.5);
  std::printf("cold_median_ms %.3f\n", base * 1e3);
  std::printf("warm_p99_vs_cold %.3f (goal <= 0.2)\n", quantile(warm, 0.99) / base);
  std::printf("append_vs_cold %.3f (goal <= 1.5)\n", quantile(append, 0.5) / base);
  std::error_code ec;
  fs::remove_all(h.dir, ec);
  return 0;
}
