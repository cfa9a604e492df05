#pragma once
// The console table of a benchmark program, keeping each benchmark's time per iteration (the
// fastest of its repetitions) so the program can print its ratios after the table.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace merovane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const double t = r.GetAdjustedRealTime();
      auto [it, fresh] = times_.try_emplace(r.benchmark_name(), t);
      if (!fresh) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// The time of the first benchmark whose full name starts with `prefix`; 0 when none ran.
  double time(std::string_view prefix) const {
    for (const auto& [name, t] : times_) {
      if (std::string_view(name).starts_with(prefix)) return t;
    }
    return 0;
  }

  /// Prints "label  a / b = ratio" when both ran.
  void ratio(const char* label, const char* a, const char* b) const {
    const double x = time(a), y = time(b);
    if (x <= 0 || y <= 0) return;
    std::printf("%-16s %s / %s = %.2f\n", label, a, b, x / y);
  }

 private:
  std::map<std::string, double> times_;
};

/// Runs the program's benchmarks with a RatioReporter, then `print` with it: the one main of
/// every bench that prints ratios from its own run.
inline void run_and_print_ratios(int& argc, char** argv,
                                 const std::function<void(const RatioReporter&)>& print) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print(reporter);
  benchmark::Shutdown();
}

}  // namespace merovane::bench
