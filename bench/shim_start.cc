// Start cost of the wrapper a pipe-mode job runs in, each against `/bin/true` in the same run:
//   - `merovane-shim exec-shim -- true` (the lean program the daemon starts for plain jobs);
//   - `merovaned exec-shim -- true` (the daemon's own verb, which jobs with preparers still use);
//   - `merovaned --version`: the daemon program's start through its verb parser, what every verb
//     but `relay-stdio` pays before its body (that one is timed to its first byte in
//     relay_start.cc).
// One iteration starts each once, interleaved, so that machine noise hits all alike; the figures
// are medians in milliseconds and the ratios are wrapper median / `/bin/true` median.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "core/sys/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

/// Spawn to reaped exit, in milliseconds; the bare baseline every figure is compared with.
double run_ms(const std::vector<std::string>& argv) {
  merovane::core::sys::LaunchOptions options;
  options.argv = argv;
  options.out = merovane::core::sys::Stdio::null();
  const auto t0 = Clock::now();
  auto child = merovane::core::sys::launch(options);
  if (!child) std::abort();
  auto status = merovane::core::sys::wait_child(*child);
  const auto t1 = Clock::now();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) std::abort();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ShimStart(benchmark::State& state) {
  const std::string daemon = MEROVANED_PATH;
  const std::string lean = (std::filesystem::path(daemon).parent_path() / "merovane-shim").string();
  const std::vector<std::string> bare{"/bin/true"};
  const std::vector<std::string> lean_shim{lean, "exec-shim", "--", "/bin/true"};
  const std::vector<std::string> verb_shim{daemon, "exec-shim", "--", "/bin/true"};
  const std::vector<std::string> daemon_start{daemon, "--version"};
  std::vector<double> t_bare, t_lean, t_verb, t_daemon;
  for (auto _ : state) {
    t_bare.push_back(run_ms(bare));
    t_lean.push_back(run_ms(lean_shim));
    t_verb.push_back(run_ms(verb_shim));
    t_daemon.push_back(run_ms(daemon_start));
  }
  const double base = median(t_bare);
  state.counters["true_ms"] = base;
  state.counters["lean_shim_ms"] = median(t_lean);
  state.counters["verb_shim_ms"] = median(t_verb);
  state.counters["daemon_start_ms"] = median(t_daemon);
  state.counters["lean_ratio"] = median(t_lean) / base;
  state.counters["verb_ratio"] = median(t_verb) / base;
  state.counters["daemon_ratio"] = median(t_daemon) / base;
}
BENCHMARK(BM_ShimStart)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
