// What a submission pays to learn the switch and the configuration: reading and parsing
// state.json and config.toml on every submit (as the daemon once did) against a look at each
// through the home's file caches (while neither changed), and against one round trip to the
// blocking pool, the price of taking a read off the runtime's threads. Ratios after the table.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent/serve/admission.h"
#include "core/state/home_files.h"
#include "core/config/config.h"
#include "core/sync/blocking.h"

namespace {

namespace fs = std::filesystem;
using namespace merovane;

struct Home {
  Home() {
    char tmpl[] = "/tmp/mv.XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = core::paths::Paths{root, root / "state", root / "logs", root / "run"};
    std::ofstream(paths.config_toml()) << "schema = 1\n[contract]\nallow_probes = true\n"
                                          "[capacity]\nslots = 2\n[presence]\npolicy = \"share\"\n";
    core::state::SwitchState on;
    on.reason = "back from lunch";
    (void)core::state::save_switch_state(paths, on);
    // Dated back, as files are between changes, so the caches may keep what they read.
    for (const fs::path& p : {paths.config_toml(), root / "state.json"}) {
      fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  core::paths::Paths paths;
};

Home& home() {
  static Home h;
  return h;
}

void BM_ReadBothFilesEachSubmit(benchmark::State& state) {
  const auto& paths = home().paths;
  for (auto _ : state) {
    auto veto = agent::serve::local_veto_text(paths);
    auto config = core::config::load(paths);
    benchmark::DoNotOptimize(veto);
    benchmark::DoNotOptimize(config);
  }
}

void BM_LookAtBothCachedFiles(benchmark::State& state) {
  core::state::HomeFiles files(home().paths);
  files.switch_state.get();
  files.config.get();
  for (auto _ : state) {
    auto sw = files.switch_state.peek();
    auto config = files.config.peek();
    if (!sw || !config) state.SkipWithError("the cache read again");
    auto veto = agent::serve::veto_text(*sw, core::state::now_ts());
    benchmark::DoNotOptimize(veto);
    benchmark::DoNotOptimize(config);
  }
}

struct Nothing {
  int operator()() const { return 1; }
};

asio::awaitable<int> hop() {
  Nothing call;
  co_return co_await core::sync::run_blocking(std::move(call));
}

void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    auto done = asio::co_spawn(io, hop(), asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done.get());
  }
}

BENCHMARK(BM_ReadBothFilesEachSubmit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookAtBothCachedFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockingPoolRoundTrip)->Unit(benchmark::kMicrosecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  const double read = r.time("BM_ReadBothFilesEachSubmit");
  const double look = r.time("BM_LookAtBothCachedFiles");
  const double hop = r.time("BM_BlockingPoolRoundTrip");
  if (look > 0) std::printf("read_vs_look     %.1f\n", read / look);
  if (hop > 0) std::printf("read_vs_pool_hop %.2f\n", read / hop);
}

}  // namespace

int main(int argc, char** argv) {
  merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
  return 0;
}
