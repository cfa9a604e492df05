// The fabric supervisor's passes with a recording stand-in for the fabric session, and the
// fabric worker's choice of delay.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "coord/fabric_supervisor.h"
#include "core/log/capture.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

using core::config::WorkerEntry;
using core::fabric::ServiceDecl;

// Shared by the fixture and the sessions running on the runtime. `mu` guards `starts`; `live` is
// atomic so that a test can poll it without the lock.
struct SessionLog {
  std::mutex mu;
  std::vector<std::string> starts;  // "id:port:services"
  std::atomic<int> live{0};
};

// Notes its start and then waits for an hour, so within a test it ends only when it is cancelled.
// That makes `live` a count of the sessions not yet cancelled.
asio::awaitable<bool> parked_session(std::shared_ptr<SessionLog> log, WorkerEntry row,
                                     std::vector<ServiceDecl> services) {
  {
    // The lock has its own scope so that it is released before the coroutine suspends.
    std::lock_guard lk(log->mu);
    log->starts.push_back(row.id + ":" + (row.port ? std::to_string(*row.port) : "-") + ":" +
                          std::to_string(services.size()));
  }
  ++log->live;
  // The destructor lowers the count on every way out, including the exception a cancelled wait
  // throws. The raw pointer stays good because `log` is a parameter of the coroutine and outlives
  // its locals.
  struct Leave {
    SessionLog* log;
    ~Leave() { --log->live; }
  } leave{log.get()};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
  co_return true;
}

class FabricRootTest : public CoordTest {
 protected:
  FabricRootTest() : cap_("merovane_coordinator=info", /*json=*/true) {
    // The lambda captures a copy of the shared pointer and not `this`, so a session keeps the log
    // alive by itself.
    auto log = log_;
    FabricSessionFn fn = [log](core::paths::Paths, WorkerEntry row, std::vector<ServiceDecl> s,
                               std::shared_ptr<LinkAbort>) {
      return parked_session(log, std::move(row), std::move(s));
    };
    root_ = std::make_unique<FabricRoot>(rt_.executor(), ctx_->paths, fn);
  }
  // The root goes first, while the log, the capture and the base's executor still exist.
  ~FabricRootTest() override { root_.reset(); }
  static WorkerEntry row(std::string id, bool fabric = true) {
    WorkerEntry r;
    r.id = std::move(id);
    r.transport = "ssh";
    // Built from `r.id`, because `id` has been moved from by now.
    r.host = r.id + ".example.org";
    r.fabric = fabric;
    return r;
  }
  static ServiceDecl decl(std::string name, std::string air) {
    ServiceDecl d;
    d.name = std::move(name);
    d.air = std::move(air);
    return d;
  }
  void apply(const std::vector<WorkerEntry>& rows, bool enabled = true) {
    // The empty second argument is the list of allowed hosts, so only loopback targets are
    // permitted here.
    root_->apply(enabled, {}, offered_, rows);
  }
  std::vector<std::string> starts() {
    std::lock_guard lk(log_->mu);
    return log_->starts;
  }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Adds one for each line that holds the text, however often it occurs in it.
    for (const auto& l : cap_.lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  core::telemetry::ScopedCapture cap_;
  std::shared_ptr<SessionLog> log_ = std::make_shared<SessionLog>();
  // One permitted and one refused service, so a session started with these gets one.
  std::vector<ServiceDecl> offered_ = {decl("db", "127.0.0.1:5432"),
                                       decl("far", "db.example.org:5432")};
  std::unique_ptr<FabricRoot> root_;
};

TEST_F(FabricRootTest, StartsWantedRowsAndPrunesWhatChangesOrGoes) {
  // Qualifies for fabric but has no address to dial, so it must not show up as running.
  WorkerEntry no_host = row("w3");
  no_host.host.reset();
  apply({row("w1"), row("w2", false), no_host});
  EXPECT_EQ(root_->running(), (std::vector<std::string>{"w1"}));
  // running() is right as soon as apply() returns, but the session itself starts on the runtime,
  // so its start has to be waited for.
  ASSERT_TRUE(eventually([&] { return starts().size() == 1u; }));
  EXPECT_EQ(starts()[0], "w1:-:1");  // the far target is left out
  EXPECT_EQ(count("fabric target not permitted (loopback or allow_air_hosts) - skipping forward"),
            1u);

  // The same rows again: nothing changes.
  apply({row("w1"), row("w2", false), no_host});
  EXPECT_EQ(starts().size(), 1u);

  // A new ssh port is part of the key: pruned and started again in one pass.
  WorkerEntry moved = row("w1");
  moved.port = 2222;
  apply({moved});
  // Two starts alone would also be true with both sessions alive; `live` back at 1 shows that the
  // old one has ended.
  ASSERT_TRUE(eventually([&] { return starts().size() == 2u && log_->live == 1; }));
  EXPECT_EQ(starts()[1], "w1:2222:1");
  EXPECT_EQ(count("fabric link pruned and its forwards cancelled"), 1u);

  // One more offered service restarts every worker.
  offered_.push_back(decl("cache", "localhost:6379"));
  apply({moved, row("w4")});
  // Two starts so far, plus w1 again for its new service list, plus w4 for the first time: four
  // starts, two of them live.
  ASSERT_TRUE(eventually([&] { return starts().size() == 4u && log_->live == 2; }));

  // Unreadable roster: nothing changes.
  root_->apply(true, {}, offered_, std::nullopt);
  EXPECT_EQ(root_->running().size(), 2u);

  // Fabric off for w1; then fabric disabled in the config: all pruned, their sessions end.
  apply({row("w1", false), row("w4")});
  EXPECT_EQ(root_->running(), (std::vector<std::string>{"w4"}));
  apply({row("w4")}, /*enabled=*/false);
  EXPECT_TRUE(root_->running().empty());
  EXPECT_TRUE(eventually([&] { return log_->live == 0; }));
}

TEST_F(FabricRootTest, NoPermittedServiceMeansNoWorker) {
  // The first target is refused and the second has no port, so nothing is left to forward.
  offered_ = {decl("far", "db.example.org:5432"), decl("bad", "nowhere")};
  apply({row("w1")});
  EXPECT_TRUE(root_->running().empty());
  // Allowing the host makes "far" permitted, and the same row now gets its worker.
  root_->apply(true, {"db.example.org"}, offered_, std::vector<WorkerEntry>{row("w1")});
  EXPECT_EQ(root_->running(), (std::vector<std::string>{"w1"}));
}

TEST(FabricDelayTest, Table) {
  using namespace std::chrono_literals;
  FabricTiming timing;
  struct Case {
    const char* name;
    bool came_up;
    core::wire::Duration lasted;
    core::wire::Duration grown;  // backoff's current before the call
    core::wire::Duration lo, hi;
  };
  // The ranges are the backoff's current value give or take 20 %: 2 s gives 1.6 to 2.4 s, 40 s
  // gives 32 to 48 s. The quiet pause is exactly 300 s. A session of 60 s still keeps the grown
  // value; 61 s brings it back to 2 s.
  const Case cases[] = {
      {"quick and never up: the quiet pause", false, 1s, 2s, 300s, 300s},
      {"never up but slow: the backoff", false, 5s, 2s, 1600ms, 2400ms},
      {"up and quick: the backoff, not the pause", true, 1s, 2s, 1600ms, 2400ms},
      {"grown backoff kept after 60 s", true, 60s, 40s, 32s, 48s},
      {"grown backoff reset after more than 60 s", true, 61s, 40s, 1600ms, 2400ms},
  };
  for (const auto& c : cases) {
    // A new backoff per case, so that no case sees what an earlier one did to it.
    core::wire::ExponentialBackoff b;
    b.current = c.grown;
    const auto d = fabric_delay(c.came_up, c.lasted, b, timing);
    EXPECT_GE(d, c.lo) << c.name;
    EXPECT_LE(d, c.hi) << c.name;
  }
}

}  // namespace
}  // namespace merovane::coord::testing
