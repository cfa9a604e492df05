#pragma once

// A stand-in coordinator socket for the menu-bar app's client: listens on a path (pointed to
// by MEROVANE_COORD_SOCKET), accepts connections, reads the focus line and writes frame lines
// in whatever chunks the test chooses. Header-only.
//
//   UiListener listener(dir / "coord.sock");
//   int conn = listener.accept();
//   std::string focus = read_n(conn, 25);
//   send_all(conn, frame_json(frame) + "\n");

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/unix_socket.h"

namespace merovane::testing {

/// Writes all of `bytes` to `fd`; false when the peer is gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class UiListener {
 public:
  explicit UiListener(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = listen_unix(path_);
  }
  ~UiListener() {
    for (int c : conns_) ::close(c);
    close_listener();
  }
  UiListener(const UiListener&) = delete;
  UiListener& operator=(const UiListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  /// The next connection, or -1 when none comes within `limit`. Closed with the listener.
  int accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) conns_.push_back(c);
    return c;
  }

  /// Stops listening; the socket file stays, so connects are refused.
  void close_listener() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Closes one accepted connection.
  void hang_up(int conn) {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (*it == conn) {
        ::close(conn);
        conns_.erase(it);
        return;
      }
    }
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<int> conns_;
};

}  // namespace merovane::testing
