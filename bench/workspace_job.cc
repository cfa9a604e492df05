// Submission to job_accepted for a job in a workspace pool of 20,000 files, against `git status`
// of that worktree in the same run (the render, guard tree and tree id a workspace job computes
// before it starts are git work of that order), with a plain-directory job as a second reference.
//
// Runs a real daemon on a throw-away home; a developer repository of 20,000 files is pushed to
// the pool's mirror and applied as a client does.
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

std::string g_cwd;  // where the next jobs run: the home, or "@ws:<pool>:"

ctl::JobSubmit submit_of(const std::vector<std::string>& argv) {
  ctl::JobSubmit s;
  s.job_id = "bench-" + std::to_string(++g_next_job);
  s.argv = argv;
  s.cwd = g_cwd.empty() ? g_home.string() : g_cwd;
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

std::string sh_out(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) std::abort();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<ctl::Control> next_control() {
  while (auto in = g_client->next()) {
    if (in->control && !std::holds_alternative<ctl::Heartbeat>(*in->control)) return in->control;
  }
  return std::nullopt;
}

// init, a 20,000-file developer tree pushed as a client pushes it, and the apply.
bool make_pool(const fs::path& dev) {
  ctl::WorkspaceInit init;
  init.repo = "big";
  if (!g_client->send(init)) return false;
  auto ready = next_control();
  if (!ready || !std::holds_alternative<ctl::WorkspaceReady>(*ready)) return false;
  const std::string mirror = std::get<ctl::WorkspaceReady>(*ready).bare_path;
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(dev / ("d" + std::to_string(d)));
    for (int f = 0; f < 200; ++f) {
      std::FILE* out = std::fopen((dev / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")).c_str(), "w");
      std::fprintf(out, "file %d %d\n", d, f);
      std::fclose(out);
    }
  }
  const std::string git = "git -C " + dev.string() + " -c user.name=b -c user.email=b@x.invalid ";
  sh_out(git + "init -q && " + git + "add -A && " + git + "commit -q -m first");
  const std::string head = sh_out(git + "rev-parse HEAD");
  const std::string tree = sh_out(git + "write-tree");
  const std::string commit = sh_out(git + "commit-tree " + tree + " -p " + head + " -m sync");
  sh_out(git + "push -q -f " + mirror + " " + commit + ":refs/merovane/incoming/" + commit);
  ctl::WorkspaceApply apply;
  apply.repo = "big";
  apply.head_oid = head;
  apply.tree_oid = tree;
  apply.commit_oid = commit;
  apply.client_ts_ms = static_cast<std::uint64_t>(realtime_ns() / 1'000'000);
  if (!g_client->send(apply)) return false;
  auto applied = next_control();
  if (!applied || !std::holds_alternative<ctl::WorkspaceApplied>(*applied)) {
    if (applied) {
      if (auto* r = std::get_if<ctl::WorkspaceRefused>(&*applied)) {
        std::fprintf(stderr, "apply refused: %s\n", r->reason.c_str());
      }
    }
    return false;
  }
  return true;
}

fs::path g_worktree;

void BM_GitStatus_Pool(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    Child c = spawn_piped({"/usr/bin/git", "-C", g_worktree.string(), "status", "--porcelain"});
    drain(c.out);
    finish(c);
    state.SetIterationTime(seconds(Clock::now() - start));
  }
}

void accepted_in(benchmark::State& state, const std::string& cwd) {
  g_cwd = cwd;
  for (auto _ : state) {
    JobRun r = run_job({"/bin/true"});
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return;
    }
    state.SetIterationTime(seconds(r.accepted));
  }
  g_cwd.clear();
}

void BM_WsJob_Accepted(benchmark::State& state) { accepted_in(state, "@ws:big:"); }
void BM_PlainJob_Accepted(benchmark::State& state) { accepted_in(state, ""); }

BENCHMARK(BM_GitStatus_Pool)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WsJob_Accepted)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainJob_Accepted)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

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
    ratio("ws_accepted", "BM_WsJob_Accepted", "BM_GitStatus_Pool");  // goal: at most 6
    ratio("plain_accepted", "BM_PlainJob_Accepted", "BM_GitStatus_Pool");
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
    merovane::testing::Daemon daemon(g_home / "h", {{"MEROVANE_LOG", "off"}});
    g_worktree = g_home / "h" / "state" / "work" / "big";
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
      if (!welcomed || !wait_admitted() || !make_pool(g_home / "dev")) {
        std::fprintf(stderr, "no pool or no job admitted\n%s\n", daemon.log().c_str());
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
