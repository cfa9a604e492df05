// Jobs through a real daemon, each figure against a bare baseline of the same command in the same
// run (one run of everything; the ratios are printed after the table):
//   - submit -> job_accepted of a pipe job, against the launch of the command returning;
//   - submit -> the first output byte at the client, against spawn -> first byte through a pipe;
//   - 256 MiB written by a job and streamed to the client, against `head | cat` through pipes of
//     the size the daemon gives its jobs' pipes, in alternating pairs ("stream_ratio" = the
//     median over the pairs of baseline time / job time; the goal is at least 0.85);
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
#include "agent/jobs/spawn.h"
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

// The bare pipeline `head -c 256M /dev/zero | cat`, drained here, on pipes as large as the ones
// the daemon gives its jobs: both sides move the bytes through pipes of the same size. Started
// directly rather than through sh, which would make its own 64 KiB pipe between the two.
double bare_stream_seconds() {
  int between[2], last[2];
  if (::pipe2(between, O_CLOEXEC) != 0 || ::pipe2(last, O_CLOEXEC) != 0) std::abort();
  (void)::fcntl(between[1], F_SETPIPE_SZ, merovane::agent::jobs::kJobPipeBytes);
  (void)::fcntl(last[1], F_SETPIPE_SZ, merovane::agent::jobs::kJobPipeBytes);
  const auto start = Clock::now();
  merovane::core::sys::LaunchOptions head;
  head.argv = kHead;
  head.out = merovane::core::sys::Stdio::given(between[1]);
  merovane::core::sys::LaunchOptions cat;
  cat.argv = {"/bin/cat"};
  cat.in = merovane::core::sys::Stdio::given(between[0]);
  cat.out = merovane::core::sys::Stdio::given(last[1]);
  auto h = merovane::core::sys::launch(head);
  auto c = merovane::core::sys::launch(cat);
  if (!h || !c) std::abort();
  ::close(between[0]);
  ::close(between[1]);
  ::close(last[1]);
  const std::size_t n = drain(last[0]);
  ::close(last[0]);
  (void)merovane::core::sys::wait_child(*h);
  (void)merovane::core::sys::wait_child(*c);
  const double took = seconds(Clock::now() - start);
  return n == kStreamBytes ? took : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

constexpr int kStreamPairs = 5;
struct StreamPairs {
  std::vector<double> bare, job, ratio;  // seconds, seconds, bare / job
};
StreamPairs g_stream;

// The job's 256 MiB through the daemon against the bare pipeline, in pairs run back to back (the
// order alternating from pair to pair), so a change in the machine's load between the two falls
// on both sides of a pair; the ratio printed is the median of the pairs' ratios.
void BM_Stream256MiB_Paired(benchmark::State& state) {
  for (auto _ : state) {
    StreamPairs pairs;
    double total = 0;
    for (int i = 0; i < kStreamPairs; ++i) {
      double bare = 0, job = 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (i % 2 == 0)) {
          bare = bare_stream_seconds();
          if (bare < 0) {
            state.SkipWithError("short pipeline output");
            return;
          }
        } else {
          JobRun r = run_job(kHead);
          if (!r.failure.empty() || r.out_bytes != kStreamBytes) {
            state.SkipWithError(r.failure.empty() ? "short job output" : r.failure.c_str());
            return;
          }
          job = seconds(r.complete);
        }
      }
      pairs.bare.push_back(bare);
      pairs.job.push_back(job);
      pairs.ratio.push_back(bare / job);
      total += bare + job;
    }
    state.SetIterationTime(total);
    g_stream = pairs;
  }
  state.counters["bare_ms"] = median(g_stream.bare) * 1e3;
  state.counters["job_ms"] = median(g_stream.job) * 1e3;
  state.counters["ratio_min"] = *std::min_element(g_stream.ratio.begin(), g_stream.ratio.end());
  state.counters["ratio_med"] = median(g_stream.ratio);
  state.counters["ratio_max"] = *std::max_element(g_stream.ratio.begin(), g_stream.ratio.end());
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
BENCHMARK(BM_Stream256MiB_Paired)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bare_ExitToReaped)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Job_ExitToJobExit)->Iterations(30)->UseManualTime()->Unit(benchmark::kMicrosecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  r.ratio("accepted", "BM_Job_Accepted", "BM_Bare_Spawn");
  r.ratio("first_byte", "BM_Job_FirstByte", "BM_Bare_FirstByte");
  if (!g_stream.ratio.empty()) {
    std::printf("%-16s bare / job, median of %zu pairs = %.2f\n", "stream_ratio",
                g_stream.ratio.size(), median(g_stream.ratio));
  }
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
