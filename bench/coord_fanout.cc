// The snapshot stream of the built coordinator fanned out to many app clients at the real
// cadence (a frame every second to a focused client), on coord.sock of a throw-away home with
// two real `merovaned serve` workers as exec rows, 48 disabled rows, a run ledger that fills the
// frame's 400 recent runs, and 20 open latches.
//
// Cases, one after the other against the same coordinator, each with fresh connections:
//   lone          one focused client;
//   N             N focused clients (N = 100 and 500), all connected at once;
//   N+stuck       the same N and one more client that never reads: its writes block once the
//                 socket buffer is full and the coordinator cuts it at its 20 s write limit.
// A client's frame interval is the time between the arrivals of two consecutive frame lines; the
// first seconds of a case (connections, first frames) are left out. Printed after the table:
//   N_vs_lone        p99 interval of N clients / p99 of the lone client (goal: at most 1.2); the
//                    lone client has only about one interval a second, so its p99 is close to
//                    its slowest interval: the median ratio is printed beside it;
//   N_stuck_shift    |p99 of N+stuck / p99 of N - 1| (goal: under 0.10).
// The table also shows how many readers the coordinator closed (none expected), when the
// non-reader was cut, and the coordinator's processor time over the case (percent of one core).
//
// Options: --seconds=S (measured seconds per case, default 25; the non-reader is cut about 22 s
// after it connects, so a shorter window no longer sees the cut), --clients=100,500.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/state/incident.h"
#include "core/state/run_ledger.h"
#include "core/sys/process.h"
#include "tests/support/login_shell.h"
#include "tests/support/unix_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace merovane;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int seconds = 25;
  /// Left out at the start of each case.
  int warm_seconds = 3;
  std::vector<int> clients{100, 500};
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--seconds=")) {
      o.seconds = std::max(2, std::atoi(argv[i] + 10));
    } else if (a.starts_with("--clients=")) {
      o.clients.clear();
      std::string list(a.substr(10));
      for (std::size_t at = 0; at < list.size();) {
        auto comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        o.clients.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=S] [--clients=N,M]\n", argv[0]);
      std::exit(64);
    }
  }
  return o;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

/// The environment of this process without MEROVANE_* variables and those `extra` sets, plus
/// `extra`.
std::vector<std::string> env_with(std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    const std::string_view name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return x.size() > name.size() && x.starts_with(name) && x[name.size()] == '=';
    });
    if (!name.starts_with("MEROVANE_") && !replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::optional<pid_t> launch(std::vector<std::string> argv, std::vector<std::string> env) {
  core::sys::LaunchOptions o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.out = core::sys::Stdio::null();
  o.err = core::sys::Stdio::null();
  auto child = core::sys::launch(o);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", o.argv[0].c_str(), child.error().text().c_str());
    return std::nullopt;
  }
  pid_t pid = child->pid();
  child->detach();
  return pid;
}

/// The coordinator's home: the roster and the two ledgers.
void make_coordinator_home(const fs::path& home, const std::vector<fs::path>& daemons) {
  std::string roster = "schema = 1\n";
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    roster += fmt::format("[[worker]]\nid = \"w{:02}\"\ntransport = \"exec\"\nmerovaned = \"{}\"\nhome = \"{}\"\n",
                          i, MEROVANED_PATH, daemons[i].string());
  }
  for (std::size_t i = daemons.size(); i < 50; ++i) {
    roster += fmt::format("[[worker]]\nid = \"w{:02}\"\ntransport = \"ssh\"\nhost = \"w{:02}.lan\"\nenabled = false\n", i, i);
  }
  write_file(home / "workers.toml", roster);

  std::string runs;
  for (int i = 0; i < 3000; ++i) {
    core::incident::RunRecord r;
    r.ts = 1'800'000'000 + static_cast<std::uint64_t>(i);
    r.job_id = fmt::format("job-{:08}", i);
    r.argv0 = "cargo";
    r.worker = fmt::format("w{:02}", i % 50);
    r.repo = "github.com/acme/p01";
    r.project = "p01";
    r.branch = "main";
    r.wall_ms = 1234;
    r.detail = std::string(60, 'd');
    runs += core::incident::run_line(r);
  }
  write_file(home / "jobs.jsonl", runs);

  std::string incidents;
  for (int i = 0; i < 20; ++i) {
    core::incident::Incident inc;
    inc.ts = 1'800'000'000 + static_cast<std::uint64_t>(i);
    inc.key = fmt::format("latch:{}", i);
    inc.latch = core::incident::Latch::kUntilCleared;
    inc.kind = core::incident::IncidentKind::kNeedsYou;
    inc.headline = "something needs you";
    inc.detail = std::string(80, 'x');
    incidents += core::incident::incident_line(inc);
  }
  write_file(home / "incidents.jsonl", incidents);
}

/// Reads one frame line from a fresh connection; empty when none came within `limit`.
std::string one_frame(const fs::path& sock, std::chrono::milliseconds limit) {
  int fd = testing::connect_unix(sock);
  if (fd < 0) return {};
  std::string buf;
  const auto until = SteadyClock::now() + limit;
  char chunk[65536];
  while (SteadyClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      ::close(fd);
      return buf.substr(0, nl);
    }
  }
  ::close(fd);
  return {};
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CaseResult {
  std::string name;
  int clients = 0;
  std::size_t intervals = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  /// Readers the coordinator closed during the case (should be none).
  int readers_cut = 0;
  /// Seconds from connecting until the non-reader was cut; negative when it was not.
  double stuck_cut_after_s = -1;
  /// The coordinator's processor time over the case's wall time, in percent of one core.
  double coordinator_cpu_pct = 0;
};

/// User plus system time of process `pid` so far, in seconds; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  FILE* f = std::fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return 0;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command name may hold spaces: fields are counted from its closing parenthesis.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(v.size() - 1, at)];
}

/// `readers` focused clients (and one that never reads when `stuck`) for the warm-up and the
/// measured seconds; frame arrivals are taken by one epoll loop on this thread.
CaseResult run_case(const fs::path& sock, pid_t coordinator, const std::string& name, int readers,
                    bool stuck, const Options& o) {
  struct Conn {
    int fd = -1;
    std::vector<SteadyClock::time_point> arrivals;
    bool closed = false;
  };
  std::vector<Conn> conns(static_cast<std::size_t>(readers));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const auto start = SteadyClock::now();
  const double cpu_start = cpu_seconds(coordinator);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = testing::connect_unix(sock);
    if (conns[i].fd < 0) {
      std::fprintf(stderr, "connect %s failed\n", sock.c_str());
      std::exit(1);
    }
    ::fcntl(conns[i].fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  // The non-reader is watched for its hang-up only.
  const std::uint64_t kStuck = ~0ull;
  int stuck_fd = -1;
  SteadyClock::time_point stuck_start;
  if (stuck) {
    stuck_fd = testing::connect_unix(sock);
    stuck_start = SteadyClock::now();
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = kStuck;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stuck_fd, &ev);
  }

  CaseResult r;
  r.name = name;
  r.clients = readers;
  const auto warm_end = start + std::chrono::seconds(o.warm_seconds);
  const auto end = warm_end + std::chrono::seconds(o.seconds);
  std::vector<char> chunk(1 << 20);
  epoll_event events[256];
  while (SteadyClock::now() < end) {
    const int n = ::epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      const auto id = events[k].data.u64;
      if (id == kStuck) {
        r.stuck_cut_after_s = std::chrono::duration<double>(SteadyClock::now() - stuck_start).count();
        ::epoll_ctl(ep, EPOLL_CTL_DEL, stuck_fd, nullptr);
        continue;
      }
      Conn& c = conns[id];
      for (;;) {
        ssize_t got = ::read(c.fd, chunk.data(), chunk.size());
        if (got > 0) {
          const auto now = SteadyClock::now();
          for (const char* p = chunk.data(); (p = static_cast<const char*>(std::memchr(
                                                  p, '\n', chunk.data() + got - p))) != nullptr;
               ++p) {
            c.arrivals.push_back(now);
          }
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        c.closed = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        break;
      }
    }
  }

  r.coordinator_cpu_pct = 100 * (cpu_seconds(coordinator) - cpu_start) /
                          std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::vector<double> intervals;
  for (auto& c : conns) {
    r.readers_cut += c.closed ? 1 : 0;
    for (std::size_t i = 1; i < c.arrivals.size(); ++i) {
      if (c.arrivals[i - 1] < warm_end) continue;
      intervals.push_back(
          std::chrono::duration<double, std::milli>(c.arrivals[i] - c.arrivals[i - 1]).count());
    }
    ::close(c.fd);
  }
  if (stuck_fd >= 0) ::close(stuck_fd);
  ::close(ep);
  r.intervals = intervals.size();
  r.p50_ms = quantile(intervals, 0.50);
  r.p99_ms = quantile(intervals, 0.99);
  r.max_ms = intervals.empty() ? 0 : intervals.back();
  return r;
}

void print_row(const CaseResult& r) {
  std::string cut = r.stuck_cut_after_s < 0 ? "" : fmt::format("  non-reader cut after {:.1f} s", r.stuck_cut_after_s);
  std::printf("%-12s %7d %9zu %9.1f %9.1f %9.1f %6d %9.0f%s\n", r.name.c_str(), r.clients,
              r.intervals, r.p50_ms, r.p99_ms, r.max_ms, r.readers_cut, r.coordinator_cpu_pct,
              cut.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/mv.XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  const std::vector<fs::path> daemon_homes{tmp / "d1", tmp / "d2"};
  const fs::path home = tmp / "c";
  const fs::path sock = home / "run" / "coord.sock";

  std::vector<pid_t> children;
  for (const auto& d : daemon_homes) {
    fs::create_directories(d);
    auto pid = launch({MEROVANED_PATH, "serve"},
                      env_with({"MEROVANE_HOME=" + d.string(), "MEROVANE_ALLOW_SIMULATE=1",
                                "MEROVANE_SIM_SIGNALS=", "HOME=" + d.string(),
                                "SHELL=" + merovane::testing::quick_login_shell()}));
    if (!pid) return 1;
    children.push_back(*pid);
  }
  make_coordinator_home(home, daemon_homes);
  // The real timing: no test setting.
  auto coordinator =
      launch({MEROVANE_COORDINATOR_PATH, "serve"}, env_with({"MEROVANE_HOME=" + home.string()}));
  if (!coordinator) return 1;
  children.push_back(*coordinator);

  // Until both workers show live in a frame.
  std::string frame;
  const auto ready_by = SteadyClock::now() + std::chrono::seconds(60);
  while (SteadyClock::now() < ready_by) {
    frame = one_frame(sock, std::chrono::seconds(2));
    if (count_of(frame, "\"link\":\"live\"") == daemon_homes.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int status = 0;
  if (count_of(frame, "\"link\":\"live\"") != daemon_homes.size()) {
    std::fprintf(stderr, "the workers did not come up live in the coordinator's frames\n");
    status = 1;
  } else {
    std::printf("frame line: %zu bytes, %zu recent runs, %zu latches; %d s measured per case "
                "after %d s\n",
                frame.size() + 1, count_of(frame, "\"job_id\":\"job-"),
                count_of(frame, "\"key\":\"latch:"), o.seconds, o.warm_seconds);
    std::printf("%-12s %7s %9s %9s %9s %9s %6s %9s\n", "case", "readers", "intervals", "p50_ms",
                "p99_ms", "max_ms", "cut", "coord_cpu%");
    const CaseResult lone = run_case(sock, *coordinator, "lone", 1, false, o);
    print_row(lone);
    std::vector<std::string> ratios;
    for (int n : o.clients) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const CaseResult plain = run_case(sock, *coordinator, std::to_string(n), n, false, o);
      print_row(plain);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const CaseResult with_stuck = run_case(sock, *coordinator, std::to_string(n) + "+stuck", n, true, o);
      print_row(with_stuck);
      const double vs_lone = plain.p99_ms / lone.p99_ms;
      const double shift = std::abs(with_stuck.p99_ms / plain.p99_ms - 1);
      ratios.push_back(fmt::format("{}_vs_lone       {:.3f} (goal <= 1.2: {})", n, vs_lone,
                                   vs_lone <= 1.2 ? "met" : "NOT met"));
      ratios.push_back(fmt::format("{}_vs_lone_p50   {:.3f} (no goal; the lone p99 is the slowest of few intervals)", n,
                                   plain.p50_ms / lone.p50_ms));
      ratios.push_back(fmt::format("{}_stuck_shift   {:.3f} (goal < 0.10: {})", n, shift,
                                   shift < 0.10 ? "met" : "NOT met"));
      if (plain.readers_cut + with_stuck.readers_cut != 0) {
        ratios.push_back(fmt::format("{}: readers were cut off (see the table)", n));
      }
      if (with_stuck.stuck_cut_after_s < 0) {
        ratios.push_back(fmt::format("{}+stuck: the non-reader was not cut within the case", n));
      }
    }
    for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  }
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, nullptr, 0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return status;
}
