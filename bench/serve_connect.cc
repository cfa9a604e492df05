// Connection set-up to welcome: over merovaned.sock and through `merovaned relay-stdio`, each as
// a ratio to a bare connect-and-echo over the same kind of connection in the same run.
//
// Runs a real daemon on a throw-away home (simulated presence signals) and a one-byte echo
// server on a second home's socket path, so that the relay baseline pays the same process start.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include "proto/frame.h"
#include "proto/msgpack/writer.h"
#include "tests/support/login_shell.h"
#include "tests/support/unix_socket.h"
#include "core/sys/process.h"

// Times four benchmarks in two pairs, one pair over a Unix socket and one through a relay child
// process, where each pair sets a hello/welcome exchange against a one-byte echo. main prepares
// both homes, starts the echo thread and the daemon, and waits for a first welcome before any
// benchmark runs. The benchmarks find their peer through the two home globals, so these must be
// set first. The socket benchmarks use one descriptor for both directions, while the relay ones
// use a pair of pipes, which is why the helpers take separate write and read descriptors.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using merovane::testing::connect_unix;

fs::path g_daemon_home, g_echo_home;
pid_t g_daemon = -1;

// Loops because write may take only part of the buffer; any error, an interrupted call included,
// ends it with false. With n of 0 it returns true without a call.
bool write_all(int fd, const std::uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Collects short reads until n bytes have arrived. End of file before that counts as failure, so a
// peer that hangs up midway gives false.
bool read_exact(int fd, std::uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Each map_header count must equal the number of key/value pairs written after it: four outer
// pairs (t, client_id, client_version, proto) and two inside proto (min, max).
std::vector<std::uint8_t> hello_frame() {
  std::vector<std::uint8_t> payload;
  merovane::proto::msgpack::Writer w(payload);
  w.map_header(4);
  w.str("t");
  w.str("hello");
  w.str("client_id");
  w.str("bench@local");
  w.str("client_version");
  w.str("0.3.10");
  w.str("proto");
  w.map_header(2);
  w.str("min");
  w.uint(1);
  w.str("max");
  w.uint(1);
  std::vector<std::uint8_t> frame;
  (void)merovane::proto::frame::encode(0, payload, frame);
  return frame;
}

/// Sends hello and reads frames until the first control frame (the welcome).
bool hello_welcome(int write_fd, int read_fd) {
  // Built once and reused, so that later iterations do not time the encoding.
  static const auto hello = hello_frame();
  if (!write_all(write_fd, hello.data(), hello.size())) return false;
  std::vector<std::uint8_t> body;
  while (true) {
    std::uint8_t head[4];
    if (!read_exact(read_fd, head, 4)) return false;
    // The length is big-endian and does not count these four bytes: 00 00 01 02 gives 258 more
    // bytes to read.
    std::uint32_t len = (std::uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    body.resize(len);
    // An empty body is refused here, since the next line reads its first byte.
    if (len == 0 || !read_exact(read_fd, body.data(), len)) return false;
    if (body[0] == 0) return true;
  }
}

bool echo_once(int write_fd, int read_fd) {
  std::uint8_t b = 'x';
  return write_all(write_fd, &b, 1) && read_exact(read_fd, &b, 1);
}

/// A relay-stdio child for `home`, with its standard input and output as pipes.
struct Relay {
  pid_t pid = -1;
  int in = -1;   // we write: its standard input
  int out = -1;  // we read: its standard output
};

Relay start_relay(const fs::path& home) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the parent's pipe ends out of launched programs. A relay holding a copy of
  // its own input's write end would not see end of file when finish_relay closes ours.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  merovane::core::sys::LaunchOptions options;
  options.argv = {MEROVANED_PATH, "relay-stdio"};
  options.in = merovane::core::sys::Stdio::given(to_child[0]);
  options.out = merovane::core::sys::Stdio::given(from_child[1]);
  // Closing its output at the end of an iteration makes the relay report a broken pipe.
  options.err = merovane::core::sys::Stdio::null();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Drops inherited settings by their nine-character prefix, so the only MEROVANE_ variable in
    // the list is the home added below.
    if (std::strncmp(*e, "MEROVANE_", 9) != 0) env.emplace_back(*e);
  }
  env.push_back("MEROVANE_HOME=" + home.string());
  options.env = std::move(env);
  auto child = merovane::core::sys::launch(options);
  if (!child) std::abort();
  Relay r;
  r.pid = child->pid();
  child->detach();
  ::close(to_child[0]);
  ::close(from_child[1]);
  r.in = to_child[1];
  r.out = from_child[0];
  return r;
}

// Closing the input gives the relay its end of file, and waitpid then blocks until it exits. Both
// relay benchmarks call this inside the timed loop, so process exit is part of both sides of the
// ratio.
void finish_relay(Relay& r) {
  ::close(r.in);
  ::close(r.out);
  ::waitpid(r.pid, nullptr, 0);
}

void BM_BareConnectEcho_Socket(benchmark::State& state) {
  const auto sock = g_echo_home / "run" / "merovaned.sock";
  for (auto _ : state) {
    int fd = connect_unix(sock);
    if (fd < 0 || !echo_once(fd, fd)) state.SkipWithError("echo failed");
    ::close(fd);
  }
}

void BM_Welcome_Socket(benchmark::State& state) {
  const auto sock = g_daemon_home / "run" / "merovaned.sock";
  for (auto _ : state) {
    int fd = connect_unix(sock);
    if (fd < 0 || !hello_welcome(fd, fd)) state.SkipWithError("no welcome");
    ::close(fd);
  }
}

void BM_BareConnectEcho_Relay(benchmark::State& state) {
  for (auto _ : state) {
    Relay r = start_relay(g_echo_home);
    if (!echo_once(r.in, r.out)) state.SkipWithError("echo through the relay failed");
    finish_relay(r);
  }
}

void BM_Welcome_Relay(benchmark::State& state) {
  for (auto _ : state) {
    Relay r = start_relay(g_daemon_home);
    if (!hello_welcome(r.in, r.out)) state.SkipWithError("no welcome through the relay");
    finish_relay(r);
  }
}

BENCHMARK(BM_BareConnectEcho_Socket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Welcome_Socket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareConnectEcho_Relay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Welcome_Relay)->Unit(benchmark::kMicrosecond);

void print_ratios(const merovane::bench::RatioReporter& r) {
  r.ratio("welcome_socket", "BM_Welcome_Socket", "BM_BareConnectEcho_Socket");
  r.ratio("welcome_relay", "BM_Welcome_Relay", "BM_BareConnectEcho_Relay");
}

// Serves one connection at a time and one byte on each, then closes it. The loop ends only when
// accept fails.
void echo_server(int listener) {
  while (true) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::uint8_t b;
    if (::read(fd, &b, 1) == 1) (void)!::write(fd, &b, 1);
    ::close(fd);
  }
}

// mkdtemp overwrites the X's in place, so the template has to be a writable array. The short path
// also leaves room for the socket name in sun_path: 14 characters plus 19 for /run/merovaned.sock.
fs::path make_home() {
  char tmpl[] = "/tmp/mv.XXXXXX";
  return ::mkdtemp(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  g_daemon_home = make_home();
  g_echo_home = make_home();

  fs::create_directories(g_echo_home / "run");
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array keeps the final zero from addr's initialisation
  // as terminator.
  std::strncpy(addr.sun_path, (g_echo_home / "run" / "merovaned.sock").c_str(),
               sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("echo server");
    return 1;
  }
  // The socket is already listening here, so a client that connects before the thread reaches
  // accept waits in the backlog.
  std::thread(echo_server, listener).detach();

  std::string home_env = "MEROVANE_HOME=" + g_daemon_home.string();
  std::vector<std::string> env{home_env, "MEROVANE_ALLOW_SIMULATE=1", "MEROVANE_SIM_SIGNALS=",
                               "MEROVANE_LOG=off", "PATH=/usr/bin:/bin",
                               "SHELL=" + merovane::testing::quick_login_shell()};
  if (const char* h = std::getenv("HOME")) env.push_back(std::string("HOME=") + h);
  merovane::core::sys::LaunchOptions daemon;
  daemon.argv = {MEROVANED_PATH, "serve"};
  daemon.env = std::move(env);
  auto started = merovane::core::sys::launch(daemon);
  if (!started) {
    std::fprintf(stderr, "merovaned serve: %s\n", started.error().text().c_str());
    return 1;
  }
  g_daemon = started->pid();
  started->detach();
  bool ready = false;
  // Up to 1000 attempts with 20 ms after each failed one, so about 20 s of sleeping before giving
  // up.
  for (int i = 0; i < 1000 && !ready; ++i) {
    int fd = connect_unix(g_daemon_home / "run" / "merovaned.sock");
    if (fd >= 0) {
      // The welcome waits for the start-up census: take one before timing.
      ready = hello_welcome(fd, fd);
      ::close(fd);
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int status = 0;
  if (ready) {
    merovane::bench::run_and_print_ratios(argc, argv, print_ratios);
  } else {
    std::fprintf(stderr, "merovaned did not come up\n");
    status = 1;
  }
  ::kill(g_daemon, SIGTERM);
  ::waitpid(g_daemon, nullptr, 0);
  ::close(listener);
  // The homes are removed only after waitpid has reaped the daemon, which could otherwise still be
  // writing in its own.
  fs::remove_all(g_daemon_home);
  fs::remove_all(g_echo_home);
  return status;
}
