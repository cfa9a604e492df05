#pragma once
// What the coordinator's in-process tests share: a runtime on two threads, a live map, the link
// context on a throw-away home, the scripted peer's homes, and running one session to its end.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <ostream>
#include <future>
#include <sstream>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "coord/link_session.h"
#include "coord/live_map.h"
#include "coord/registry.h"
#include "core/sync/blocking.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {

/// Failed comparisons of link ends show their text and kind.
inline void PrintTo(const LinkEnd& end, std::ostream* os) {
  *os << '"' << end.text << "\" (kind " << static_cast<int>(end.kind) << ')';
}

}  // namespace merovane::coord

namespace merovane::coord::testing {

using merovane::testing::eventually;
using merovane::testing::TempDir;
namespace fs = std::filesystem;

/// Returns once every call handed to the blocking pool before it has finished: one waiting
/// call per pool thread, all of them running at once, means nothing else is running there.
inline void drain_blocking_pool() {
  auto started = std::make_shared<std::latch>(core::sync::kBlockingThreads);
  auto go = std::make_shared<std::latch>(1);
  for (int i = 0; i < core::sync::kBlockingThreads; ++i) {
    core::sync::post_blocking([started, go] {
      started->count_down();
      go->wait();
    });
  }
  started->wait();
  go->count_down();
}

/// A runtime with two threads for the test's lifetime.
///
/// Stopping lets the runtime run dry first, so aborted links finish their teardown (their relay
/// children are reaped); what never runs dry (an accept loop, a supervisor nobody aborted) is
/// stopped after a grace. Before the runtime is destroyed the blocking pool is drained: a call
/// still running there completes its wait on the runtime, which must then still exist.
class Runtime {
 public:
  Runtime() : guard_(asio::make_work_guard(io_)) {
    // As the program does: a write to a relay child that died fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++finished_;
      });
    }
  }
  ~Runtime() { stop(); }
  /// `grace`: how long the runtime may take to run dry; a test whose tasks never do (serve's
  /// loops) and leave nothing to tear down passes none.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (threads_.empty()) return;
    guard_.reset();
    eventually([&] { return finished_.load() == 2; }, grace);
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    drain_blocking_pool();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

/// A test sshd whose sessions find the worker's daemon in `home`.
inline merovane::testing::SshdOptions worker_sshd(const fs::path& home) {
  merovane::testing::SshdOptions o;
  o.session_env = {"MEROVANE_HOME=" + home.string()};
  return o;
}

/// The pids a scripted peer home recorded, oldest first.
inline std::vector<pid_t> peer_pids(const fs::path& home) {
  std::ifstream in(home / "peer.starts");
  std::vector<pid_t> pids;
  std::string mode;
  pid_t pid;
  while (in >> mode >> pid) pids.push_back(pid);
  return pids;
}

/// Gone and reaped: not even a zombie is left.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

/// The program's fast timing: waits divided by 20, the limits on a worker's pace whole.
inline Timing test_timing() { return Timing::fast(); }

class CoordTest : public ::testing::Test {
 protected:

  CoordTest() {
    ctx_ = std::make_shared<LinkContext>();
    ctx_->paths = core::paths::Paths{tmp_ / "c", tmp_ / "c/state", tmp_ / "c/logs", tmp_ / "c/run"};
    fs::create_directories(ctx_->paths.run);
    ctx_->map = &map_;
    ctx_->timing = test_timing();
    ctx_->ssh.master_timeout = std::chrono::seconds(90);
  }
  ~CoordTest() override { rt_.stop(); }

  /// A scripted peer's home playing `mode`.
  fs::path peer_home(const std::string& name, const std::string& mode) {
    fs::path h = tmp_ / name;
    fs::create_directories(h);
    merovane::testing::write_text(h / "peer.mode", mode + "\n");
    return h;
  }

  static core::config::WorkerEntry exec_row(std::string id, std::string program,
                                            std::optional<std::string> home) {
    core::config::WorkerEntry r;
    r.id = std::move(id);
    r.transport = "exec";
    r.merovaned = std::move(program);
    r.home = std::move(home);
    return r;
  }
  static core::config::WorkerEntry peer_row(std::string id, const fs::path& home) {
    return exec_row(std::move(id), COORD_PEER_PATH, home.string());
  }

  /// Runs one session on a strand and waits for its end.
  LinkEnd session(core::config::WorkerEntry row, std::optional<Outage> outage = std::nullopt) {
    std::promise<LinkEnd> done;
    auto got = done.get_future();
    asio::co_spawn(asio::make_strand(rt_.executor()), watch_one(outage, ctx_, row, nullptr),
                   [&done](std::exception_ptr e, LinkEnd end) {
                     if (e) {
                       done.set_value(LinkEnd::ordinary("the session threw"));
                     } else {
                       done.set_value(std::move(end));
                     }
                   });
    if (got.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "session did not end";
      return {};
    }
    return got.get();
  }

  TempDir tmp_;
  Nudge nudge_;
  LiveMap map_{nudge_};
  std::shared_ptr<LinkContext> ctx_;
  Runtime rt_;
};

}  // namespace merovane::coord::testing
