// Start cost of `merovaned relay-stdio`, the program every ssh connection to a worker runs, each
// figure against bare baselines in the same run:
//   - `/bin/true`: spawn to reaped exit, the floor of any program start;
//   - `/bin/cat` reading a connected socket: spawn to the first byte on its standard output, a
//     relay with nothing to load (libc only, no connect);
//   - `merovaned relay-stdio` against a listening stand-in daemon: spawn to the first byte the
//     stand-in writes arriving on the relay's standard output (the program loads, connects, the
//     stand-in accepts and writes, the relay copies);
//   - with MEROVANE_BENCH_RELAY_BEFORE naming another build of `merovaned`, the same for that
//     program, so a change is measured before and after under the same machine load.
// One iteration starts each once, interleaved, so that machine noise hits all alike; the figures
// are medians in milliseconds, the ratios are median / median.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "core/sys/process.h"

namespace {

namespace sys = merovane::core::sys;
using RelayClock = std::chrono::steady_clock;
using sys::UniqueFd;

double ms_since(RelayClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(RelayClock::now() - t0).count();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "relay_start: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

/// Reads one byte within five seconds; a relay that never delivers stops the bench out loud.
void read_one(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) fail("no byte within 5 s");
  char c;
  if (::read(fd, &c, 1) != 1) fail("read");
}

void expect_clean_exit(sys::Child& child, const char* what) {
  auto status = sys::wait_child(child);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "relay_start: %s did not exit 0 (status %d)\n", what,
                 status ? *status : -1);
    std::abort();
  }
}

double true_ms() {
  sys::LaunchOptions options;
  options.argv = {"/bin/true"};
  options.out = sys::Stdio::null();
  const auto t0 = RelayClock::now();
  auto child = sys::launch(options);
  if (!child) std::abort();
  expect_clean_exit(*child, "/bin/true");
  return ms_since(t0);
}

double cat_ms() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  UniqueFd near(sv[0]), far(sv[1]);
  sys::LaunchOptions options;
  options.argv = {"/bin/cat"};
  options.in = sys::Stdio::given(far.get());
  options.out = sys::Stdio::pipe();
  const auto t0 = RelayClock::now();
  auto child = sys::launch(options);
  if (!child) std::abort();
  far.reset();
  UniqueFd out = child->take_stdout();
  if (::write(near.get(), "x", 1) != 1) fail("write");
  read_one(out.get());
  const double ms = ms_since(t0);
  near.reset();
  expect_clean_exit(*child, "/bin/cat");
  return ms;
}

/// A listening socket where the relay looks for the daemon.
struct StandIn {
  std::filesystem::path home;
  UniqueFd listener;

  StandIn() {
    char tmpl[] = "/tmp/mv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    home = tmpl;
    std::filesystem::create_directories(home / "run");
    const std::string path = (home / "run" / "merovaned.sock").string();
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listener.get(), 16) != 0) fail("listen");
  }
  ~StandIn() {
    listener.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  UniqueFd accept_one() {
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) fail("the relay did not connect within 5 s");
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) fail("accept");
    return conn;
  }
};

/// Spawn of `program relay-stdio` to the stand-in's first byte on its standard output.
double relay_ms(const std::string& program, StandIn& daemon) {
  sys::LaunchOptions options;
  options.argv = {program, "relay-stdio"};
  std::vector<std::string> env{"MEROVANE_HOME=" + daemon.home.string(), "PATH=/usr/bin:/bin"};
  options.env = env;
  // Standard input stays open and silent until the byte came back: its end would end the relay.
  options.in = sys::Stdio::pipe();
  options.out = sys::Stdio::pipe();
  const auto t0 = RelayClock::now();
  auto child = sys::launch(options);
  if (!child) std::abort();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd conn = daemon.accept_one();
  if (::write(conn.get(), "x", 1) != 1) fail("write");
  read_one(out.get());
  const double ms = ms_since(t0);
  in.reset();  // standard input ends: the relay's status 0
  expect_clean_exit(*child, "relay-stdio");
  return ms;
}

void BM_RelayStart(benchmark::State& state) {
  const std::string daemon_path = MEROVANED_PATH;
  const char* before_env = std::getenv("MEROVANE_BENCH_RELAY_BEFORE");
  const std::string before = before_env != nullptr ? before_env : "";
  StandIn daemon;
  std::vector<double> t_true, t_cat, t_relay, t_before;
  for (auto _ : state) {
    t_true.push_back(true_ms());
    t_cat.push_back(cat_ms());
    t_relay.push_back(relay_ms(daemon_path, daemon));
    if (!before.empty()) t_before.push_back(relay_ms(before, daemon));
  }
  const double base = median_of(t_true), cat = median_of(t_cat), relay = median_of(t_relay);
  state.counters["true_ms"] = base;
  state.counters["cat_ms"] = cat;
  state.counters["relay_ms"] = relay;
  state.counters["relay/true"] = relay / base;
  state.counters["relay/cat"] = relay / cat;
  if (!t_before.empty()) {
    const double old = median_of(t_before);
    state.counters["before_ms"] = old;
    state.counters["before/true"] = old / base;
    state.counters["relay/before"] = relay / old;
  }
}
BENCHMARK(BM_RelayStart)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
