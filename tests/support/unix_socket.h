#pragma once

// Unix-domain stream sockets for tests: connecting, listening, and a stand-in server that takes
// one connection. Header-only.
//
//   FakeDaemon fake(daemon_socket(home), [&](int fd) { got = read_n(fd, 3); });
//   ... run the client under test ...
//   // leaving the scope closes the listener and joins the server thread

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace merovane::testing {

/// The daemon's socket below a home.
inline std::filesystem::path daemon_socket(const std::filesystem::path& home) {
  return home / "run" / "merovaned.sock";
}

inline sockaddr_un unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

/// A socket connected to `path` (close-on-exec), or -1.
inline int connect_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = unix_address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// How many connections wait in the queue of the socket listening on `path`, not yet accepted;
/// -1 when the kernel's table of Unix sockets cannot be read. The table lists each of them with
/// the listener's path, connecting (state 02), until its listener accepts it.
inline int connections_waiting(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // the heading
  int waiting = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, named;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if (state == "02" && (fields >> named) && named == path.string()) ++waiting;
  }
  return waiting;
}

/// A socket bound to `path` (close-on-exec), listening with `backlog` unless that is 0; -1 when
/// it cannot be bound. With backlog 0 the file stays behind with nothing answering on it once
/// the descriptor is closed, as a killed daemon leaves it.
inline int listen_unix(const std::filesystem::path& path, int backlog = 8) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr = unix_address(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Reads until `n` bytes came or the stream ended; what came.
inline std::string read_n(int fd, std::size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

/// A stand-in server on a socket path (a daemon's socket, an ssh master's control path): accepts
/// one connection on a thread of its own and runs `serve` on it, then closes it. The parent
/// directory is made.
class FakeDaemon {
 public:
  using Serve = std::function<void(int fd)>;
  FakeDaemon(const std::filesystem::path& path, Serve serve) {
    std::filesystem::create_directories(path.parent_path());
    listener_ = listen_unix(path, 4);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~FakeDaemon() {
    // Ends an accept that is still waiting.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  bool ok() const { return listener_ >= 0; }

  /// A server that echoes every byte back until the client closes.
  static Serve echo() {
    return [](int fd) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (::write(fd, buf, static_cast<std::size_t>(n)) != n) break;
      }
    };
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace merovane::testing
