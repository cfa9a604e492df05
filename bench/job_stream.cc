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

#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/support/daemon.h"
#include "core/sys/process.h"

extern char** environ;

namespace {

namespace ctl = merovane::proto::control;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kStreamBytes = std::size_t{256} << 20;
const std::vector<std::string> kEcho = {"/bin/echo", "x"};
const std::vector<std::string> kDate = {"/bin/date", "+%s%N"};
const std::vector<std::string> kHead = {"/usr/bin/head", "-c", std::to_string(kStreamBytes),
                                        "/dev/zero"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// --- the bare baselines ---------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, read side
};

Child spawn_piped(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  merovane::core::sys::LaunchOptions options;
  options.argv = argv;
  options.out = merovane::core::sys::Stdio::given(fds[1]);
  auto child = merovane::core::sys::launch(options);
  if (!child) std::abort();
  Child c;
  c.pid = child->pid();
  child->detach();
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads the child's output to its end; what it printed (at most `keep` bytes kept) and how many
// bytes came.
std::size_t drain(int fd, std::string* keep = nullptr) {
  static std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (keep && keep->size() < 64) keep->append(buf.data(), static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  return total;
}

void finish(Child& c) {
  ::close(c.out);
  ::waitpid(c.pid, nullptr, 0);
}

// --- a blocking client of the daemon's socket --------------------------------------------------

struct Incoming {
  std::uint8_t lane = 0;
  std::optional<ctl::Control> control;  // lane 0
  std::size_t data = 0;                 // other lanes: payload bytes
  std::string head;                     // and the first of them
};

class Client {
 public:
  explicit Client(const fs::path& socket) : fd_(merovane::testing::connect_unix(socket)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool send(const ctl::Control& message) {
    std::vector<std::uint8_t> frame;
    if (!merovane::proto::frame::encode(0, ctl::write_control(message), frame)) return false;
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame; none at the end of the stream, on a bad frame or after 60 s.
  std::optional<Incoming> next() {
    for (;;) {
      const std::size_t have = end_ - start_;
      if (have >= 5) {
        const std::uint8_t* h = buf_.data() + start_;
        const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                                (std::size_t{h[2]} << 8) | h[3];
        if (len == 0 || len > merovane::proto::frame::kMaxFrameLen) return std::nullopt;
        if (have >= 4 + len) {
          Incoming in;
          in.lane = h[4];
          std::span<const std::uint8_t> payload(h + 5, len - 1);
          start_ += 4 + len;
          if (in.lane == 0) {
            auto msg = ctl::read_control(payload);
            if (!msg) return std::nullopt;
            in.control = std::move(*msg);
          } else {
            in.data = payload.size();
            in.head.assign(reinterpret_cast<const char*>(payload.data()),
                           std::min<std::size_t>(payload.size(), 64));
          }
          return in;
        }
      }
      if (!fill()) return std::nullopt;
    }
  }

 private:
  bool fill() {
    if (start_ > 0 && (buf_.size() - end_) < (std::size_t{2} << 20)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_ = -1;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(std::size_t{8} << 20);
  std::size_t start_ = 0, end_ = 0;
};

// What one job's run looked like from the client.
struct JobRun {
  std::string failure;  // empty when it went through
  Clock::duration accepted{}, first_byte{}, complete{};
  std::int64_t exit_seen_ns = 0;  // realtime when job_exit arrived
  std::string out;                // the first bytes of its output
  std::size_t out_bytes = 0;
};

JobRun failed(std::string why) {
  JobRun r;
  r.failure = std::move(why);
  return r;
}

fs::path g_home;
std::unique_ptr<Client> g_client;
int g_next_job = 0;

ctl::JobSubmit submit_of(const std::vector<std::string>& argv) {
  ctl::JobSubmit s;
  s.job_id = "bench-" + std::to_string(++g_next_job);
  s.argv = argv;
  s.cwd = g_home.string();
  return s;
}

// Submits `argv` and follows the job to its job_exit and its last byte.
JobRun run_job(const std::vector<std::string>& argv) {
  JobRun r;
  ctl::JobSubmit submit = submit_of(argv);
  const std::string id = submit.job_id;
  const auto start = Clock::now();
  if (!g_client->send(submit)) return failed("send failed");
  std::uint8_t out_lane = 0, err_lane = 0;
  std::optional<ctl::JobExit> exit;
  std::size_t err_bytes = 0;
  while (!exit || r.out_bytes < exit->out_bytes || err_bytes < exit->err_bytes) {
    auto in = g_client->next();
    if (!in) return failed("connection ended");
    if (in->control) {
      if (auto* a = std::get_if<ctl::JobAccepted>(&*in->control); a && a->job_id == id) {
        r.accepted = Clock::now() - start;
        out_lane = a->out_lane;
        err_lane = a->err_lane;
      } else if (auto* j = std::get_if<ctl::JobRejected>(&*in->control); j && j->job_id == id) {
        return failed("rejected: " + j->reason);
      } else if (auto* e = std::get_if<ctl::JobExit>(&*in->control); e && e->job_id == id) {
        r.exit_seen_ns = realtime_ns();
        exit = std::move(*e);
      } else if (auto* err = std::get_if<ctl::Error>(&*in->control)) {
        return failed("error: " + err->message);
      }
      continue;
    }
    if (in->lane == out_lane && out_lane != 0) {
      if (r.out_bytes == 0) r.first_byte = Clock::now() - start;
      if (r.out.size() < 64) r.out += in->head;
      r.out_bytes += in->data;
    } else if (in->lane == err_lane && err_lane != 0) {
      err_bytes += in->data;
    }
  }
  r.complete = Clock::now() - start;
  return r;
}

// The daemon admits nothing until its presence sampler has taken its first sample.
bool wait_admitted() {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    JobRun r = run_job({"/bin/true"});
    if (r.failure.empty()) return true;
    if (r.failure.find("warming up") == std::string::npos) {
      std::fprintf(stderr, "job refused: %s\n", r.failure.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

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

/// Keeps each run's time per iteration to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      std::string name = run.benchmark_name();
      times_[name.substr(0, name.find('/'))] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ratio = [this](const char* label, const char* a, const char* b) {
      auto x = times_.find(a), y = times_.find(b);
      if (x == times_.end() || y == times_.end() || y->second <= 0) return;
      std::printf("%-16s %s / %s = %.2f\n", label, a, b, x->second / y->second);
    };
    ratio("accepted", "BM_Job_Accepted", "BM_Bare_Spawn");
    ratio("first_byte", "BM_Job_FirstByte", "BM_Bare_FirstByte");
    ratio("stream_ratio", "BM_Bare_Stream256MiB", "BM_Job_Stream256MiB");
    ratio("exit", "BM_Job_ExitToJobExit", "BM_Bare_ExitToReaped");
  }

 private:
  std::map<std::string, double> times_;
};


}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/mv.XXXXXX";
  g_home = ::mkdtemp(tmpl);
  int status = 1;
  {
    merovane::testing::Daemon daemon(g_home, {{"MEROVANE_LOG", "off"}});
    if (!daemon.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", daemon.log().c_str());
    } else {
      g_client = std::make_unique<Client>(daemon.socket());
      ctl::Hello hello;
      hello.client_id = "bench@local";
      hello.client_version = "0.3.10";
      hello.proto = {1, 1};
      bool welcomed = false;
      if (g_client->ok() && g_client->send(hello)) {
        while (auto in = g_client->next()) {
          if (in->control && std::holds_alternative<ctl::Welcome>(*in->control)) {
            welcomed = true;
            break;
          }
        }
      }
      if (!welcomed || !wait_admitted()) {
        std::fprintf(stderr, "no job admitted\n%s\n", daemon.log().c_str());
      } else {
        benchmark::Initialize(&argc, argv);
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        reporter.print_ratios();
        benchmark::Shutdown();
        status = 0;
      }
      g_client.reset();
    }
  }
  fs::remove_all(g_home);
  return status;
}
