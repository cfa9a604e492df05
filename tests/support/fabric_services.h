#pragma once

// Services the fabric probes look at, on 127.0.0.1 at ports the test chose free: real PostgreSQL
// (initdb and pg_ctl as the user nobody), real redis-server, python3's http.server, and small
// in-test listeners for the odd cases. Each is stopped by its own pid when dropped. Header-only.
//
//   std::uint16_t port = free_port();
//   Redis redis(port, "sekrit");                // requirepass
//   ASSERT_TRUE(redis.ready()) << redis.log();
//   OddListener odd(reply_then_close("E"));      // one behaviour for every connection

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::testing {

/// A port on 127.0.0.1 that nothing listens on right now, reserved for this test program.
inline std::uint16_t free_port() { return reserve_ports(1); }

/// True when something accepts a connection on 127.0.0.1 at `port`.
inline bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

/// What an odd listener does with one accepted connection (the descriptor is closed after).
using ConnectionBehaviour = std::function<void(int fd)>;

/// A TCP listener on 127.0.0.1 that treats every connection with one behaviour, each on a thread
/// of its own; it keeps what the peers sent.
class OddListener {
 public:
  /// On `port`, or on a free one when it is 0.
  explicit OddListener(ConnectionBehaviour behaviour, std::uint16_t port = 0)
      : behaviour_(std::move(behaviour)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~OddListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  OddListener(const OddListener&) = delete;
  OddListener& operator=(const OddListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] {
        behaviour_(c);
        {
          std::lock_guard inner(mu_);
          std::erase(open_, c);
        }
        ::close(c);
      });
    }
  }

  ConnectionBehaviour behaviour_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

/// Reads what the peer sends for up to `ms` (or until it stops sending for a while).
inline std::string read_some_for(int fd, int ms) {
  std::string got;
  char buf[512];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (!got.empty()) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

/// Waits until the peer closes (or the listener shuts the connection down).
inline void hold_until_closed(int fd) {
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

inline ConnectionBehaviour close_at_once() {
  return [](int) {};
}
inline ConnectionBehaviour stay_silent() { return hold_until_closed; }
inline ConnectionBehaviour greet(std::string bytes) {
  return [bytes](int fd) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    hold_until_closed(fd);
  };
}
/// Reads the request, answers `parts` one after the other with a pause between them, closes.
inline ConnectionBehaviour reply_then_close(std::vector<std::string> parts,
                                            std::string* request = nullptr,
                                            std::mutex* request_mu = nullptr) {
  return [parts, request, request_mu](int fd) {
    std::string got = read_some_for(fd, 1000);
    if (request) {
      std::lock_guard lock(*request_mu);
      *request = got;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (void)::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL);
    }
  };
}
inline ConnectionBehaviour reply_then_close(std::string bytes) {
  return reply_then_close(std::vector<std::string>{std::move(bytes)});
}

/// A child program of the test that serves on a port; ended by its pid when dropped.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { stop(); }

  void start(const std::vector<std::string>& argv, std::uint16_t port, const fs::path& log) {
    port_ = port;
    log_ = log;
    StartOptions o;
    o.stdout_path = log;
    o.stderr_path = log.string() + ".err";
    pid_ = start_process(argv, o);
  }
  /// Waits until the port accepts connections; false when the program ended first.
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually(
        [&] {
          if (pid_ <= 0) return true;
          int status;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
          }
          return port_accepts(port_);
        },
        limit, std::chrono::milliseconds(20)) &&
           pid_ > 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(pid_, std::chrono::seconds(10)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string log() const { return slurp(log_) + slurp(log_.string() + ".err"); }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  fs::path log_;
};

/// redis-server on 127.0.0.1 at `port`, without persistence; with `password`, requirepass.
class Redis {
 public:
  explicit Redis(std::uint16_t port, std::optional<std::string> password = std::nullopt) {
    std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port), "--bind",
                                     "127.0.0.1", "--save", "", "--appendonly", "no",
                                     "--dir", dir_.path().string()};
    if (password) {
      argv.push_back("--requirepass");
      argv.push_back(*password);
    }
    proc_.start(argv, port, dir_ / "redis.log");
  }
  bool ready() { return proc_.ready(); }
  void stop() { proc_.stop(); }
  std::string log() const { return proc_.log(); }

 private:
  TempDir dir_;
  ServiceProcess proc_;
};

/// python3's http.server over a directory on 127.0.0.1 at `port`.
class HttpServer {
 public:
  explicit HttpServer(std::uint16_t port) {
    dir_.write("www/index.html", "hello\n");
    proc_.start({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                 "--directory", (dir_ / "www").string()},
                port, dir_ / "http.log");
  }
  bool ready() { return proc_.ready(); }
  void stop() { proc_.stop(); }
  std::string log() const { return proc_.log(); }

 private:
  TempDir dir_;
  ServiceProcess proc_;
};

/// The directory of PostgreSQL's server programs, when a server is installed.
inline std::optional<fs::path> postgres_bin_dir() {
  glob_t g{};
  std::optional<fs::path> found;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    found = fs::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
  }
  ::globfree(&g);
  return found;
}

/// A PostgreSQL cluster made by initdb in a temporary directory and run by pg_ctl as the user
/// nobody (the server refuses to run as root), on 127.0.0.1 at `port` with no Unix socket;
/// with `ssl`, a fresh self-signed certificate. The test should hold a Subreaper: the server
/// outlives pg_ctl.
class Postgres {
 public:
  /// The most each setup step (initdb, a key, pg_ctl with its own 60 s wait) may take: initdb
  /// alone took over 20 s beside a busy loop per processor. Only a hung step waits this out.
  static constexpr std::chrono::minutes kSetupLimit{2};

  Postgres(std::uint16_t port, bool ssl) : port_(port) {
    auto bin = postgres_bin_dir();
    if (!bin) {
      why_ = "no PostgreSQL server under /usr/lib/postgresql";
      return;
    }
    bin_ = *bin;
    // nobody must reach the cluster's directory through the test's own.
    ::chmod(dir_.path().c_str(), 0711);
    data_ = dir_ / "data";
    fs::create_directories(data_);
    ::chown(data_.c_str(), 65534, 65534);
    ::chmod(data_.c_str(), 0700);
    auto r = as_nobody({(bin_ / "initdb").string(), "-D", data_.string(), "-A", "trust", "-U",
                        "postgres", "--no-sync"});
    if (r.status != 0) {
      why_ = "initdb failed: " + r.out + r.err;
      return;
    }
    std::string options = "-h 127.0.0.1 -k '' -p " + std::to_string(port);
    if (ssl) {
      auto cert = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                       "/CN=localhost", "-days", "2", "-keyout", (data_ / "server.key").string(),
                       "-out", (data_ / "server.crt").string()},
                      {}, "/dev/null", kSetupLimit);
      if (cert.status != 0) {
        why_ = "openssl failed: " + cert.err;
        return;
      }
      for (const char* f : {"server.key", "server.crt"}) {
        ::chown((data_ / f).c_str(), 65534, 65534);
        ::chmod((data_ / f).c_str(), 0600);
      }
      options += " -c ssl=on";
    } else {
      options += " -c ssl=off";
    }
    auto started = as_nobody({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-l",
                              (data_ / "server.log").string(), "-o", options, "-w", "-t", "60",
                              "start"});
    if (started.status != 0) {
      why_ = "pg_ctl start failed: " + started.out + started.err + slurp(data_ / "server.log");
      return;
    }
    running_ = true;
  }
  ~Postgres() { stop(); }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  /// Empty when the server runs; else why it does not.
  const std::string& why_not() const { return why_; }
  bool running() const { return running_; }
  void stop() {
    if (!running_) return;
    as_nobody({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m", "immediate", "-w", "stop"});
    running_ = false;
  }

 private:
  RunResult as_nobody(std::vector<std::string> argv) {
    std::vector<std::string> full = {"setpriv", "--reuid", "nobody", "--regid", "nogroup",
                                     "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, {{"LC_ALL", "C"}, {"HOME", data_.string()}, {"PGDATA", std::nullopt}},
               "/dev/null", kSetupLimit);
  }

  std::uint16_t port_;
  TempDir dir_;
  fs::path bin_, data_;
  std::string why_;
  bool running_ = false;
};

}  // namespace merovane::testing
