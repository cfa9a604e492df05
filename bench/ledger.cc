// The run ledger's readers against full files, and its append rate under concurrency.
//
// The snapshot builder asks for the newest 400 runs on every frame: that read should cost about
// 400 parsed lines, not two 4 MiB files, so compare it with a plain read of both files
// (ReadBothFilesOnly), which it cannot beat, and with a full parse of a time window
// (ReadRunsSince). Appends are one write each in append mode; with several threads the rate
// should grow or hold, not collapse.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/state/ledger_file.h"
#include "core/state/run_ledger.h"

namespace {

using merovane::core::incident::RunRecord;
namespace incident = merovane::core::incident;

RunRecord sample(std::uint64_t ts, int n) {
  RunRecord r;
  r.ts = ts;
  r.job_id = fmt::format("job-{:08}", n);
  r.repo = "github.com/acme/widgets";
  r.branch = "main";
  r.argv0 = "cargo";
  r.goal = "test";
  r.connect_ms = 40;
  r.sync_ms = 310;
  r.queue_ms = 2;
  r.worker = "studio-2";
  r.wall_ms = 48210;
  r.exit = 0;
  r.tree = "4f1c2d9e8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d";
  r.child_ms = 47000;
  r.out_bytes = 120345;
  r.err_bytes = 512;
  r.placed_by = "sticky";
  return r;
}

struct Home {
  merovane::core::paths::Paths paths;
  Home() {
    char tmpl[] = "/tmp/mv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    paths.home = tmpl;
  }
  ~Home() { std::filesystem::remove_all(paths.home); }
};

// Both generations filled to the rotation limit, records in time order.
const Home& full_ledger() {
  static Home home = [] {
    Home h;
    int n = 0;
    for (const auto& file : {incident::ledger::rotated(h.paths.jobs_jsonl()), h.paths.jobs_jsonl()}) {
      std::string text;
      while (text.size() < incident::kRunLimit) {
        text += incident::run_line(sample(1000000 + n, n));
        ++n;
      }
      if (!merovane::core::fs::write_file_atomic(file, text)) std::abort();
    }
    return h;
  }();
  return home;
}

void ReadNewest400(benchmark::State& state) {
  const Home& home = full_ledger();
  for (auto _ : state) {
    auto runs = incident::read_runs(home.paths, 400);
    if (runs.size() != 400) state.SkipWithError("short read");
    benchmark::DoNotOptimize(runs);
  }
}
BENCHMARK(ReadNewest400)->Unit(benchmark::kMillisecond);

void ReadBothFilesOnly(benchmark::State& state) {
  const Home& home = full_ledger();
  for (auto _ : state) {
    for (const auto& file :
         {incident::ledger::rotated(home.paths.jobs_jsonl()), home.paths.jobs_jsonl()}) {
      std::string text = incident::ledger::read_whole(file, incident::kRunLimit);
      benchmark::DoNotOptimize(incident::ledger::split_lines(text));
    }
  }
}
BENCHMARK(ReadBothFilesOnly)->Unit(benchmark::kMillisecond);

// since = the ts of the record in the middle of the current file: half of that file matches.
void ReadRunsSince(benchmark::State& state) {
  const Home& home = full_ledger();
  auto newest = incident::read_runs(home.paths, 1);
  const std::uint64_t since = newest.at(0).ts - 7000;
  for (auto _ : state) benchmark::DoNotOptimize(incident::read_runs_since(home.paths, since));
}
BENCHMARK(ReadRunsSince)->Unit(benchmark::kMillisecond);

void AppendRun(benchmark::State& state) {
  static Home* home = nullptr;
  if (state.thread_index() == 0) home = new Home;
  RunRecord record = sample(2000000, state.thread_index());
  for (auto _ : state) incident::append_run(home->paths, record);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The other threads are done once the benchmark loop ends for all of them.
    delete home;
    home = nullptr;
  }
}
BENCHMARK(AppendRun)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
