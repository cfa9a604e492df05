#pragma once
// A test client of the daemon's protocol: frames of control messages over a socket, or over the
// standard streams of a `merovaned relay-stdio` child.

#include <poll.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <variant>

#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/integration/daemon_harness.h"

namespace merovane::testing {

namespace ctl = proto::control;

class WireClient {
 public:
  /// Over the daemon's socket.
  static WireClient over_socket(const fs::path& socket) {
    WireClient c;
    c.write_fd_ = c.read_fd_ = connect_unix(socket);
    return c;
  }
  /// Through `merovaned relay-stdio` on `home`.
  static WireClient through_relay(const fs::path& home) {
    WireClient c;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    auto env = make_env({{"MEROVANE_HOME", home.string()}});
    std::vector<char*> e;
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    char* argv[] = {const_cast<char*>(MEROVANED_PATH), const_cast<char*>("relay-stdio"), nullptr};
    posix_spawn(&c.relay_pid_, MEROVANED_PATH, &fa, nullptr, argv, e.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(to_child[0]);
    ::close(from_child[1]);
    c.write_fd_ = to_child[1];
    c.read_fd_ = from_child[0];
    return c;
  }

  WireClient() = default;
  WireClient(WireClient&& o) noexcept { *this = std::move(o); }
  WireClient& operator=(WireClient&& o) noexcept {
    std::swap(write_fd_, o.write_fd_);
    std::swap(read_fd_, o.read_fd_);
    std::swap(relay_pid_, o.relay_pid_);
    std::swap(decoder_, o.decoder_);
    std::swap(lanes_, o.lanes_);
    std::swap(pending_, o.pending_);
    return *this;
  }
  ~WireClient() { close(); }

  bool ok() const { return write_fd_ >= 0 && read_fd_ >= 0; }

  /// Ends the connection; for a relay, the relay's exit status.
  int close() {
    int status = -1;
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0 && read_fd_ != write_fd_) ::close(read_fd_);
    write_fd_ = read_fd_ = -1;
    if (relay_pid_ > 0) {
      status = wait_exit(relay_pid_);
      relay_pid_ = -1;
    }
    return status;
  }

  bool send(const ctl::Control& message) {
    std::vector<std::uint8_t> frame;
    auto payload = ctl::write_control(message);
    if (!proto::frame::encode(0, payload, frame)) return false;
    return send_raw(frame);
  }
  bool send_raw(const std::vector<std::uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(write_fd_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  /// The next control message; nothing at the end of the stream or after `limit`. Bytes of the
  /// other lanes are kept (see `lane`).
  std::optional<ctl::Control> recv(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (!pending_.empty()) {
      ctl::Control msg = std::move(pending_.front());
      pending_.pop_front();
      return msg;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto frame = decoder_.next_frame();
      if (!frame) return std::nullopt;
      if (*frame) {
        if ((*frame)->lane != 0) {
          lanes_[(*frame)->lane].append((*frame)->payload.begin(), (*frame)->payload.end());
          continue;
        }
        auto msg = ctl::read_control((*frame)->payload);
        if (!msg) return std::nullopt;
        return std::move(*msg);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p {read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[65536];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      if (!decoder_.push(std::span<const std::uint8_t>(buf, static_cast<size_t>(n)))) {
        return std::nullopt;
      }
    }
  }

  /// The next message of type T, skipping heartbeats.
  template <class T>
  std::optional<T> recv_as(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    while (auto msg = recv(limit)) {
      if (auto* t = std::get_if<T>(&*msg)) return std::move(*t);
      if (!std::holds_alternative<ctl::Heartbeat>(*msg)) return std::nullopt;
    }
    return std::nullopt;
  }

  /// Everything received so far on a job lane.
  const std::string& lane(std::uint8_t n) { return lanes_[n]; }
  void clear_lanes() { lanes_.clear(); }

  /// Reads on (keeping control messages for `recv`) until `done()` holds; false after `limit` or
  /// at the end of the stream.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      std::deque<ctl::Control> kept;
      kept.swap(pending_);
      auto msg = recv(std::min(left, std::chrono::milliseconds(100)));
      pending_.swap(kept);
      if (msg) pending_.push_back(std::move(*msg));
      if (eof_) return done();
    }
    return true;
  }

  /// The next kept or arriving message of type T, skipping every other message.
  template <class T>
  std::optional<T> find(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto msg = recv(left);
      if (!msg) return std::nullopt;
      if (auto* t = std::get_if<T>(&*msg)) return std::move(*t);
    }
  }

  /// True when the peer closed the stream (after recv gave nothing).
  bool eof() const { return eof_; }

 private:
  int write_fd_ = -1;
  int read_fd_ = -1;
  pid_t relay_pid_ = -1;
  bool eof_ = false;
  proto::frame::FrameDecoder decoder_;
  std::map<std::uint8_t, std::string> lanes_;
  std::deque<ctl::Control> pending_;
};

inline ctl::Hello hello(std::string client_id = "tester@elsewhere",
                        std::optional<std::string> air_id = std::nullopt,
                        ctl::ProtoRange range = {1, 1}) {
  ctl::Hello h;
  h.client_id = std::move(client_id);
  h.client_version = "0.3.10";
  h.proto = range;
  h.air_id = std::move(air_id);
  return h;
}

}  // namespace merovane::testing
