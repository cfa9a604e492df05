#pragma once
// What the job benches share: bare child baselines, a plain blocking client of the daemon's
// socket, and one job followed from submit to its last byte. One header for programs of a single
// source file each.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/sys/process.h"
#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/support/daemon.h"
#include "tests/support/unix_socket.h"

namespace merovane::bench {

namespace ctl = merovane::proto::control;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline std::int64_t realtime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// --- the bare baselines ---------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, read side
};

inline Child spawn_piped(const std::vector<std::string>& argv) {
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
inline std::size_t drain(int fd, std::string* keep = nullptr) {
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

inline void finish(Child& c) {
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

  // The hello as `client_id`; true once the daemon's welcome came.
  bool greet(std::string client_id = "bench@local") {
    ctl::Hello hello;
    hello.client_id = std::move(client_id);
    hello.client_version = "0.3.10";
    hello.proto = {1, 1};
    if (!ok() || !send(hello)) return false;
    while (auto in = next()) {
      if (in->control && std::holds_alternative<ctl::Welcome>(*in->control)) return true;
    }
    return false;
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
  int queued = 0;                 // times it waited for its pool (job_queued) before it started
};

inline JobRun failed(std::string why) {
  JobRun r;
  r.failure = std::move(why);
  return r;
}

inline fs::path g_home;
inline std::unique_ptr<Client> g_client;
inline int g_next_job = 0;
/// Where the next jobs run: the home when empty, else this ("@ws:<pool>:").
inline std::string g_cwd;

inline ctl::JobSubmit submit_of(const std::vector<std::string>& argv) {
  ctl::JobSubmit s;
  s.job_id = "bench-" + std::to_string(++g_next_job);
  s.argv = argv;
  s.cwd = g_cwd.empty() ? g_home.string() : g_cwd;
  return s;
}

// Submits `argv` and follows the job to its job_exit and its last byte. A job queued for its pool
// is submitted again, with the same id, once job_dequeued says its reservation is parked; the
// times count from the first submission.
inline JobRun run_job(const std::vector<std::string>& argv) {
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
      } else if (auto* q = std::get_if<ctl::JobQueued>(&*in->control); q && q->job_id == id) {
        ++r.queued;
      } else if (auto* d = std::get_if<ctl::JobDequeued>(&*in->control); d && d->job_id == id) {
        if (!g_client->send(submit)) return failed("resubmission failed");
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
inline bool wait_admitted() {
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

// Runs `body` (returning the program's exit status) once a daemon on a throw-away home is up
// and `g_client` has been welcomed and had a job admitted; 1 when that did not happen. Removes the
// home afterwards.
template <class Body>
int with_admitted_daemon(Body body) {
  char tmpl[] = "/tmp/mv.XXXXXX";
  g_home = ::mkdtemp(tmpl);
  int status = 1;
  {
    merovane::testing::Daemon daemon(g_home, {{"MEROVANE_LOG", "off"}});
    if (!daemon.wait_ready()) {
      std::fprintf(stderr, "merovaned did not come up\n%s\n", daemon.log().c_str());
    } else {
      g_client = std::make_unique<Client>(daemon.socket());
      if (!g_client->greet() || !wait_admitted()) {
        std::fprintf(stderr, "no job admitted\n%s\n", daemon.log().c_str());
      } else {
        status = body(daemon);
      }
      g_client.reset();
    }
  }
  fs::remove_all(g_home);
  return status;
}

}  // namespace merovane::bench
