#pragma once

// A test client of the daemon's protocol: frames of control messages over the daemon's socket,
// or over the standard streams of a `merovaned relay-stdio` child; the bytes of job lanes kept
// per lane. Header-only.
//
//   WireClient c = connect_ready(daemon);              // hello, welcome, a claimable heartbeat
//   ASSERT_TRUE(c.send(submit));
//   auto accepted = c.find<ctl::JobAccepted>();
//   ASSERT_TRUE(c.read_until([&] { return c.lane(accepted->out_lane) == "up\n"; }));

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <variant>

#include <gtest/gtest.h>

#include "proto/control/control.h"
#include "proto/frame.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/unix_socket.h"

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
    return through_command({MEROVANED_PATH, "relay-stdio"},
                           make_env({{"MEROVANE_HOME", home.string()}}));
  }
  /// Through a program that carries the stream on its standard input and output (the relay, or
  /// an ssh client whose key runs it); `close` gives its exit status.
  static WireClient through_command(const std::vector<std::string>& argv,
                                    std::vector<std::string> env) {
    WireClient c;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return c;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return c;
    }
    StartOptions o;
    o.env = std::move(env);
    o.stdin_fd = to_child[0];
    o.stdout_fd = from_child[1];
    c.relay_pid_ = start_process(argv, o);
    ::close(to_child[0]);
    ::close(from_child[1]);
    c.write_fd_ = to_child[1];
    c.read_fd_ = from_child[0];
    return c;
  }

  /// Through `merovaned relay-stdio` on `home` as the gate starts it for `member`: the daemon
  /// names the connection's member from the relay's preface.
  static WireClient through_gate(const fs::path& home, const std::string& member) {
    return through_command(
        {MEROVANED_PATH, "relay-stdio"},
        make_env({{"MEROVANE_HOME", home.string()}, {"MEROVANE_GATE_MEMBER", member}}));
  }

  WireClient() = default;
  WireClient(WireClient&& o) noexcept { *this = std::move(o); }
  WireClient& operator=(WireClient&& o) noexcept {
    std::swap(write_fd_, o.write_fd_);
    std::swap(read_fd_, o.read_fd_);
    std::swap(relay_pid_, o.relay_pid_);
    std::swap(eof_, o.eof_);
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
      // A socket the daemon closed fails the send instead of raising SIGPIPE in the test.
      ssize_t n = write_fd_ == read_fd_
                      ? ::send(write_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL)
                      : ::write(write_fd_, bytes.data() + off, bytes.size() - off);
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
        reset_ = n < 0 && errno == ECONNRESET;
        eof_ = true;
        return std::nullopt;
      }
      if (!decoder_.push(std::span<const std::uint8_t>(buf, static_cast<size_t>(n)))) {
        return std::nullopt;
      }
    }
  }

  /// The next control message arriving before `deadline`: a loop that skips messages ends by
  /// then, though heartbeats keep coming.
  std::optional<ctl::Control> recv_before(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return recv(std::max(left, std::chrono::milliseconds(0)));
  }

  /// The next message of type T within `limit`, skipping heartbeats.
  template <class T>
  std::optional<T> recv_as(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto msg = recv_before(deadline)) {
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
  /// True when that end was a reset: the peer closed with bytes of ours it had not read.
  bool was_reset() const { return reset_; }

 private:
  int write_fd_ = -1;
  int read_fd_ = -1;
  pid_t relay_pid_ = -1;
  bool eof_ = false;
  bool reset_ = false;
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

/// How far `connect_ready` waits after the welcome.
enum class Ready {
  kWelcomed,   ///< not at all
  kSampled,    ///< for a heartbeat after the sampler's first sample (no "signals warming up")
  kClaimable,  ///< for a sampled heartbeat that shows the worker claimable
};

/// Connects to the daemon's socket, says hello as `client_id` and waits as `ready` says; a failed
/// step is a test failure (the client is returned all the same).
inline void greet_ready(WireClient& c, const ctl::Hello& h, Ready ready = Ready::kClaimable);

inline WireClient connect_ready(const Daemon& d, Ready ready = Ready::kClaimable,
                                std::string client_id = "tester@elsewhere") {
  WireClient c = WireClient::over_socket(d.socket());
  EXPECT_TRUE(c.ok());
  greet_ready(c, hello(std::move(client_id)), ready);
  return c;
}

/// Says `h` on an open connection and waits as `ready` says; a failed step is a test failure.
inline void greet_ready(WireClient& c, const ctl::Hello& h, Ready ready) {
  EXPECT_TRUE(c.send(h));
  EXPECT_TRUE(c.recv_as<ctl::Welcome>());
  if (ready == Ready::kWelcomed) return;
  for (int i = 0; i < 20; ++i) {
    auto hb = c.recv_as<ctl::Heartbeat>();
    if (!hb) break;
    bool warming = std::find(hb->reasons.begin(), hb->reasons.end(), "signals warming up") !=
                   hb->reasons.end();
    if (!warming && (ready != Ready::kClaimable || hb->claimable)) return;
  }
  ADD_FAILURE() << "the worker never became ready";
}

/// A job of `argv` with the id `id`, run in /tmp.
inline ctl::JobSubmit job(std::string id, std::vector<std::string> argv) {
  ctl::JobSubmit s;
  s.job_id = std::move(id);
  s.argv = std::move(argv);
  s.cwd = "/tmp";
  return s;
}

/// A job that runs `script` with /bin/sh.
inline ctl::JobSubmit shell_job(std::string id, std::string script) {
  return job(std::move(id), {"/bin/sh", "-c", std::move(script)});
}

/// A job that runs until the file `go` exists, then exits with `code`: a job a test holds
/// running while it does something to the daemon, and then lets end with a code of its own.
inline ctl::JobSubmit held_until(std::string id, const std::filesystem::path& go, int code) {
  return shell_job(std::move(id), "while [ ! -e '" + go.string() +
                                      "' ]; do sleep 0.02; done; exit " + std::to_string(code));
}

namespace detail {
/// Collects "exit N", "rejected: reason" or an error's text per job id until `count` jobs have
/// ended or 60 s have passed; each dequeue goes to `on_dequeue`, which says whether to go on.
template <typename OnDequeue>
std::map<std::string, std::string> collect_outcomes(WireClient& c, std::size_t count,
                                                    OnDequeue on_dequeue) {
  std::map<std::string, std::string> ends;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ends.size() < count) {
    auto msg = c.recv_before(deadline);
    if (!msg) break;
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      ends[ex->job_id] = "exit " + std::to_string(ex->status.code.value_or(-1));
    } else if (auto* no = std::get_if<ctl::JobRejected>(&*msg)) {
      ends[no->job_id] = "rejected: " + no->reason;
    } else if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id) {
      ends[*err->job_id] = err->message;
    } else if (auto* dq = std::get_if<ctl::JobDequeued>(&*msg)) {
      if (!on_dequeue(dq->job_id)) break;
    }
  }
  return ends;
}
}  // namespace detail

/// Sends each of `jobs` on `c` and tells how each ends, whatever order they come in: "exit N",
/// "rejected: reason", or the error text it is answered with. The protocol is followed: a queued
/// job waits for its pool, a dequeued one is sent again (gc and other jobs hold a pool for
/// moments). A job that gets no answer within 60 s is missing.
inline std::map<std::string, std::string> job_outcomes(WireClient& c,
                                                       const std::vector<ctl::JobSubmit>& jobs) {
  for (const ctl::JobSubmit& j : jobs) {
    if (!c.send(j)) return {};
  }
  return detail::collect_outcomes(c, jobs.size(), [&](const std::string& id) {
    for (const ctl::JobSubmit& j : jobs) {
      if (j.job_id == id) return c.send(j);
    }
    return true;
  });
}

/// How each of `ids`, already sent on `c`, ends (as above). For jobs of no pool, which are never
/// queued: a dequeue here is the test's own fault (send pool jobs through the overload above).
inline std::map<std::string, std::string> job_outcomes(WireClient& c,
                                                       const std::vector<std::string>& ids) {
  return detail::collect_outcomes(c, ids.size(), [](const std::string& id) {
    ADD_FAILURE() << "job " << id << " was dequeued: pool jobs go through job_outcomes(c, jobs)";
    return true;
  });
}

/// Sends `j` on `c` and waits for its acceptance as the protocol has it: a queued job waits for its
/// pool, a dequeued one is sent again. False when it is refused or nothing comes within 60 s.
inline bool submit_until_accepted(WireClient& c, const ctl::JobSubmit& j) {
  if (!c.send(j)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (auto msg = c.recv_before(deadline)) {
    if (auto* ok = std::get_if<ctl::JobAccepted>(&*msg); ok && ok->job_id == j.job_id) return true;
    if (auto* no = std::get_if<ctl::JobRejected>(&*msg); no && no->job_id == j.job_id) return false;
    if (auto* dq = std::get_if<ctl::JobDequeued>(&*msg); dq && dq->job_id == j.job_id) {
      if (!c.send(j)) return false;
    }
  }
  return false;
}

}  // namespace merovane::testing
