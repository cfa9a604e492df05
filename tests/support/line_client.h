#pragma once
// A client of a line-based socket for tests: reads whole lines with a limit on the wait, and
// tells a closed connection from a silent one. Header-only.
//
//   LineClient c(connect_unix(sock));
//   auto line = c.read_line(std::chrono::seconds(5));   // nullopt: nothing within the wait
//   if (c.closed()) ...                                  // the peer closed (or reset) it

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace merovane::testing {

class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  /// The next line without its line feed, or nullopt when none came within `wait` or the
  /// connection closed first.
  std::optional<std::string> read_line(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// Reads and drops everything until the peer closes or `wait` passes; whether it closed.
  bool drain_until_closed(std::chrono::milliseconds wait) {
    while (!closed_ && read_line(wait)) {
    }
    return closed_;
  }

  /// Writes all of `text`; false when the connection refused it.
  bool send(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace merovane::testing
