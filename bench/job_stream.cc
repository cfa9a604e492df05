// Jobs through a real daemon, each figure against a bare baseline of the same command in the same
// run (one run of everything; the ratios are printed after the table):
//   - submit -> job_accepted of a pipe job, against the launch of the command returning;
//   - submit -> the first output byte at the client, against spawn -> first byte through a pipe;
//   - 256 MiB written by a job and streamed to the client, against `head | cat` through pipes
//     ("stream_ratio" = baseline time / job time; the goal is at least 0.7);
//   - the job's exit -> job_exit at the client, against a bare child's exit -> waitpid. The exit is
//     the moment `date` printed just before it ended, on the same clock.
//
// Runs `merovaned serve` on a throw-away home with simulated presence signals and talks to it over
// its socket with a plain blocking client of the frame protocol.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include "bench/job_client.h"
#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/support/daemon.h"
#include "core/sys/process.h"

extern char** environ;

namespace {

using namespace merovane::bench;

constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
const std::vector<std::string> kEcho = {"/bin/echo", "x"};
const std::vector<std::string> kDate = {"/bin/date", "+%s%N"};
const std::vector<std::string> kHead = {"/usr/bin/head", "-c", std::to_string(kStreamBytes),
                                        "/dev/zero"};

// Output lines of `date +%s%N`: nanoseconds since the epoch.
std::int64_t printed_ns(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// --- benchmarks ----------------------------------------------------------------------------------

void BM_Bare_Spawn(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_piped(kEcho);
    state.SetIterationTime(seconds(Clock::now() - start));
    drain(c.out);
    finish(c);
  }
}

void BM_Job_Accepted(benchmark::State& state) {
  for (auto _ : state) {
    JobRun r = run_job(kEcho);
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    state.SetIterationTime(seconds(r.accepted));
  }
}

void BM_Bare_FirstByte(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_piped(kEcho);
    char b;
    if (::read(c.out, &b, 1) != 1) state.SkipWithError("no byte");
    state.SetIterationTime(seconds(Clock::now() - start));
    drain(c.out);
    finish(c);
  }
}

void BM_Job_FirstByte(benchmark::State& state) {
  for (auto _ : state) {
    JobRun r = run_job(kEcho);
    if (!r.failure.empty() || r.out_bytes == 0) {
      state.SkipWithError(r.failure.empty() ? "no output" : r.failure.c_str());
      return;
    }
    state.SetIterationTime(seconds(r.first_byte));
  }
}

void BM_Bare_Stream256MiB(benchmark::State& state) {
  std::vector<std::string> pipeline = {"/bin/sh", "-c",
                                       "/usr/bin/head -c " + std::to_string(kStreamBytes) +
                                           " /dev/zero | /bin/cat"};
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_piped(pipeline);
    std::size_t n = drain(c.out);
    finish(c);
    state.SetIterationTime(seconds(Clock::now() - start));
    if (n != kStreamBytes) state.SkipWithError("short pipeline output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_Job_Stream256MiB(benchmark::State& state) {
  for (auto _ : state) {
    JobRun r = run_job(kHead);
    if (!r.failure.empty() || r.out_bytes != kStreamBytes) {
      state.SkipWithError(r.failure.empty() ? "short job output" : r.failure.c_str());
      return;
    }
    state.SetIterationTime(seconds(r.complete));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_Bare_ExitToReaped(benchmark::State& state) {
  for (auto _ : state) {
    Child c = spawn_piped(kDate);
    std::string printed;
    drain(c.out, &printed);
    ::waitpid(c.pid, nullptr, 0);
    const std::int64_t reaped = realtime_ns();
    ::close(c.out);
    state.SetIterationTime(static_cast<double>(reaped - printed_ns(printed)) / 1e9);
  }
}

void BM_Job_ExitToJobExit(benchmark::State& state) {
  for (auto _ : state) {
    JobRun r = run_job(kDate);
    if (!r.failure.empty() || r.out.empty()) {
      state.SkipWithError(r.failure.empty() ? "no output" : r.failure.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(r.exit_seen_ns - printed_ns(r.out)) / 1e9);
  }
}

BENCHMARK(BM_Bare_Spawn)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Job_Accepted)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_FirstByte)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Job_FirstByte)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bare_Stream256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Job_Stream256MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_ExitToReaped)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Job_ExitToJobExit)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  r.ratio("accepted", "BM_Job_Accepted", "BM_Bare_Spawn");
  r.ratio("first_byte", "BM_Job_FirstByte", "BM_Bare_FirstByte");
  r.ratio("stream_ratio", "BM_Bare_Stream256MiB", "BM_Job_Stream256MiB");
  r.ratio("exit", "BM_Job_ExitToJobExit", "BM_Bare_ExitToReaped");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return merovane::bench::with_admitted_daemon([&](merovane::testing::Daemon&) {
    merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
    return 0;
  });
}
