// A connection's session against a real multiplexer and real jobs: the teardown runs on every
// way the session ends, a handler's throw included.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "core/state/home_files.h"
#include "agent/serve/session.h"
#include "core/sync/watch.h"
#include "proto/frame.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;
namespace ctl = proto::control;
using namespace std::chrono_literals;
using testing::eventually;

/// The peer's end of the connection, read and written with blocking calls.
struct BlockingPeer {
  int fd = -1;
  proto::frame::FrameDecoder decoder;
  bool eof = false;

  bool send(const ctl::Control& message) {
    std::vector<std::uint8_t> frame;
    if (!proto::frame::encode(0, ctl::write_control(message), frame)) return false;
    return ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
  }

  /// The next control message of type T, skipping others; none at the end or after the limit.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (true) {
        auto frame = decoder.next_frame();
        if (!frame) return std::nullopt;
        if (!*frame) break;  // more bytes needed
        if ((*frame)->lane != 0) continue;
        auto msg = ctl::read_control((*frame)->payload);
        if (!msg) return std::nullopt;
        if (auto* t = std::get_if<T>(&*msg)) return std::move(*t);
      }
      if (!fill()) return std::nullopt;
    }
    return std::nullopt;
  }

  /// Reads and drops everything until the session closes the connection.
  bool until_closed(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof && std::chrono::steady_clock::now() < deadline) fill();
    return eof;
  }

 private:
  bool fill() {
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      eof = true;
      return false;
    }
    if (n > 0) decoder.push(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    return true;
  }
};

/// A runtime that outlives its test, stopped: a session's tasks may still wait on the blocking
/// pool (an audit line, a job's start) when the test ends, and the completion of that work must
/// find the runtime it returns to.
asio::io_context& lasting_runtime() {
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
  kept->push_back(std::make_unique<asio::io_context>());
  return *kept->back();
}

presence::PresenceState claimable() {
  presence::PresenceState p;
  p.sampled = true;
  p.verdict.claimable = true;
  p.verdict.kind = presence::PresenceKind::kAway;
  return p;
}

/// The shared objects of a serving daemon on a temporary home, a runtime of two threads, and
/// one connection's session whose peer end the test holds. Requirement entries named "throw"
/// make the requirement check throw.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::setenv("MEROVANE_ORPHAN_GRACE_MS", "200", 1);
    const fs::path home = tree_.path();
    shared_ = std::make_shared<ServeShared>();
    shared_->paths = core::paths::Paths{home, home / "state", home / "logs", home / "run"};
    fs::create_directories(shared_->paths.state);
    shared_->jobs = std::make_shared<jobs::JobTable>(MEROVANED_PATH, shared_->paths.jobs_dir());
    shared_->jobs->set_executor(io_.get_executor());
    shared_->jobs->background = false;
    auto [tx, rx] = core::sync::make_watch<presence::PresenceState>(claimable());
    presence_tx_.emplace(std::move(tx));
    shared_->presence = std::move(rx);
    shared_->census = std::make_shared<core::sync::Watch<std::optional<host::Census>>>();
    shared_->census->publish(host::Census{});
    shared_->gauges = std::make_shared<HostGauges>();
    shared_->registry = std::make_shared<ConnectionRegistry>();
    shared_->files = std::make_shared<core::state::HomeFiles>(shared_->paths);
    shared_->audit = AuditLog{shared_->paths.state / "audit.log", std::nullopt, std::nullopt};
    shared_->requirement_check = [](const std::vector<std::string>& entries,
                                    const jobs::RequirementContext&) -> std::optional<std::string> {
      for (const auto& e : entries) {
        if (e == "throw") throw std::runtime_error("requirement check failed outright");
      }
      return std::nullopt;
    };
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Session::Socket server(io_);
    server.assign(asio::local::stream_protocol(), sv[0]);
    peer_.fd = sv[1];
    Session::start(shared_, std::move(server), io_.get_executor());
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });

    ctl::Hello hello;
    hello.client_id = "tester@elsewhere";
    hello.client_version = "0.3.10";
    hello.proto = {1, 1};
    ASSERT_TRUE(peer_.send(hello));
    ASSERT_TRUE(peer_.next<ctl::Welcome>());
  }
  void TearDown() override {
    for (const auto& id : shared_->jobs->running_job_ids()) {
      if (auto e = shared_->jobs->get(id); e && e->pgid > 0) ::kill(-e->pgid, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return shared_->jobs->running_count() == 0; }));
    ::close(peer_.fd);
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::unsetenv("MEROVANE_ORPHAN_GRACE_MS");
  }

  ctl::JobSubmit job(std::string id, std::vector<std::string> argv) {
    ctl::JobSubmit s;
    s.job_id = std::move(id);
    s.argv = std::move(argv);
    s.cwd = tree_.path().string();
    return s;
  }

  testing::TempDir tree_;
  asio::io_context& io_ = lasting_runtime();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> runners_;
  std::shared_ptr<ServeShared> shared_;
  std::optional<presence::PresenceSender> presence_tx_;
  BlockingPeer peer_;
};

TEST(SessionHeartbeat, ThePeriodComesFromItsOverrideWithAFloor) {
  struct Case {
    const char* value;  ///< none: unset
    std::chrono::milliseconds period;
  };
  const Case cases[] = {
      {nullptr, 1000ms}, {"", 1000ms}, {"250", 250ms}, {"20", 20ms},
      {"0", 20ms},       {"5", 20ms},  {"-5", 1000ms}, {"2s", 1000ms},
  };
  for (const Case& k : cases) {
    if (k.value != nullptr) {
      ::setenv("MEROVANE_HEARTBEAT_MS", k.value, 1);
    } else {
      ::unsetenv("MEROVANE_HEARTBEAT_MS");
    }
    EXPECT_EQ(heartbeat_period_from_env(), k.period) << (k.value ? k.value : "unset");
  }
  ::unsetenv("MEROVANE_HEARTBEAT_MS");
}

TEST_F(SessionTest, AThrowingHandlerStillTearsTheConnectionDown) {
  ASSERT_TRUE(peer_.send(job("watched", {"/bin/sleep", "30"})));
  auto accepted = peer_.next<ctl::JobAccepted>();
  ASSERT_TRUE(accepted);
  auto entry = shared_->jobs->get("watched");
  ASSERT_TRUE(entry);
  // The streams start right after the reply.
  ASSERT_TRUE(eventually([&] { return entry->watchers.load() == 1; }));

  ctl::JobSubmit doomed = job("doomed", {"/bin/true"});
  doomed.tool_requires = {"throw"};
  ASSERT_TRUE(peer_.send(doomed));
  // The session ends: the connection closes, the job it streamed loses its watcher, and with no
  // one attaching it is stopped after the grace.
  EXPECT_TRUE(peer_.until_closed());
  EXPECT_TRUE(eventually([&] { return entry->watchers.load() == 0; }));
  ASSERT_TRUE(eventually([&] { return entry->outcome->get().has_value(); }));
  EXPECT_EQ(entry->outcome->get()->signal, SIGTERM);
  EXPECT_FALSE(shared_->jobs->get("doomed"));
}

TEST_F(SessionTest, APeerThatLeavesLeavesItsDetachedJobRunning) {
  ctl::JobSubmit kept = job("kept", {"/bin/sleep", "30"});
  kept.detach = true;
  ASSERT_TRUE(peer_.send(kept));
  ASSERT_TRUE(peer_.next<ctl::JobAccepted>());
  ASSERT_TRUE(peer_.send(job("dropped", {"/bin/sleep", "30"})));
  ASSERT_TRUE(peer_.next<ctl::JobAccepted>());
  auto detached = shared_->jobs->get("kept");
  auto orphan = shared_->jobs->get("dropped");
  ASSERT_TRUE(detached && orphan);
  ::shutdown(peer_.fd, SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return orphan->outcome->get().has_value(); }));
  EXPECT_EQ(orphan->watchers.load(), 0u);
  EXPECT_EQ(detached->watchers.load(), 0u);
  // Well past the grace the detached job still runs.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(detached->is_running());
}

}  // namespace
}  // namespace merovane::agent::serve
