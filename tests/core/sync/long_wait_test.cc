#include "core/sync/long_wait.h"

#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::sync {
namespace {

using namespace std::chrono_literals;
using merovane::testing::eventually;

/// Waits that the test lets end one by one: each records that it runs, then blocks until the
/// test opens its gate.
struct Gates {
  std::mutex mu;
  std::map<std::string, std::shared_future<void>> gates;
  std::map<std::string, std::promise<void>> openers;
  std::map<std::string, bool> running;
  std::set<std::string> opened;
  std::atomic<int> ended{0};

  void add(const std::string& name) {
    std::lock_guard lock(mu);
    gates[name] = openers[name].get_future().share();
    running[name] = false;
  }
  void open(const std::string& name) {
    std::lock_guard lock(mu);
    if (opened.insert(name).second) openers[name].set_value();
  }
  /// Every gate still closed: a test that stops early leaves no wait blocked.
  void open_all() {
    std::lock_guard lock(mu);
    for (auto& [name, opener] : openers) {
      if (opened.insert(name).second) opener.set_value();
    }
  }
  bool runs(const std::string& name) {
    std::lock_guard lock(mu);
    return running[name];
  }
  int count_running(const std::string& prefix) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [name, on] : running) n += on && name.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

struct GatedCall {
  std::shared_ptr<Gates> gates;
  std::string name;
  std::string operator()() const {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(gates->mu);
      gates->running[name] = true;
      gate = gates->gates[name];
    }
    gate.wait();
    return name;
  }
};

asio::awaitable<void> gated_wait(std::shared_ptr<Gates> gates, Requester requester,
                                 std::string name) {
  GatedCall call{gates, name};
  (void)co_await run_waiting(std::move(requester), std::move(call));
  ++gates->ended;
}

/// A runtime on a thread of its own, as the daemon's.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    thread.join();
  }
};

TEST(LongWait, ARequesterBeyondItsShareWaitsForItsOwnWhileOthersRunAtOnce) {
  static_assert(kWaitsPerRequester == 2, "the names below count on two");
  auto gates = std::make_shared<Gates>();
  for (const char* name : {"bob1", "bob2", "bob3", "bob4", "bob5", "alice1", "claim1"}) {
    gates->add(name);
  }
  asio::cancellation_signal leave;
  {
    Runtime rt;
    for (const char* name : {"bob1", "bob2", "bob3"}) {
      asio::co_spawn(rt.io, gated_wait(gates, Requester::of_member("bob"), name), asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return gates->runs("bob1") && gates->runs("bob2"); }));
    // bob4 waits in line behind bob3 and is then cancelled; bob5 after it.
    asio::co_spawn(rt.io, gated_wait(gates, Requester::of_member("bob"), "bob4"),
                   asio::bind_cancellation_slot(leave.slot(), asio::detached));
    asio::co_spawn(rt.io, gated_wait(gates, Requester::of_member("bob"), "bob5"), asio::detached);
    asio::co_spawn(rt.io, gated_wait(gates, Requester::of_member("alice"), "alice1"), asio::detached);
    // A client that calls itself by bob's line's name is another requester all the same.
    asio::co_spawn(rt.io, gated_wait(gates, Requester::of_client("member bob"), "claim1"),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return gates->runs("alice1"); }))
        << "another requester waited behind bob's";
    ASSERT_TRUE(eventually([&] { return gates->runs("claim1"); }))
        << "a client id that spells a member's name shared the member's line";
    EXPECT_EQ(gates->count_running("bob"), 2);

    gates->open("bob1");
    ASSERT_TRUE(eventually([&] { return gates->runs("bob3"); })) << "a turn that ended passed on";
    EXPECT_EQ(gates->count_running("bob"), 3);  // bob1 is done, bob2 and bob3 run
    std::promise<void> emitted;
    asio::post(rt.io, [&] {
      leave.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    gates->open("bob2");
    ASSERT_TRUE(eventually([&] { return gates->runs("bob5"); }))
        << "the cancelled waiter kept its place in line";
    EXPECT_FALSE(gates->runs("bob4"));
    for (const char* name : {"bob3", "bob5", "alice1", "claim1", "bob4"}) gates->open(name);
    ASSERT_TRUE(eventually([&] { return gates->ended.load() == 6; }));
  }
  EXPECT_FALSE(gates->runs("bob4"));
}

TEST(LongWait, TheOwnersIdsShareOneBoundAndNoneHoldsUpAMemberOrTheIdsBehindIt) {
  static_assert(kWaitsPerRequester == 2 && kOwnerWaits == 16, "the names below count on these");
  auto gates = std::make_shared<Gates>();
  std::vector<std::pair<Requester, std::string>> waits;
  // Eight of the owner's ids, two waits each, fill the owner's share; a third of o0's and two of
  // o8's wait; so do the waits of an air id, another name under the same key.
  for (int i = 0; i < 8; ++i) {
    for (const char* n : {"a", "b"}) {
      const std::string id = "o" + std::to_string(i);
      waits.emplace_back(Requester::of_client(id), id + n);
    }
  }
  waits.emplace_back(Requester::of_client("o0"), "o0c");
  waits.emplace_back(Requester::of_client("o8"), "o8a");
  waits.emplace_back(Requester::of_client("o8"), "o8b");
  waits.emplace_back(Requester::of_air("air1"), "x1");
  for (const char* name : {"bob1", "bob2", "bob3"}) {
    waits.emplace_back(Requester::of_member("bob"), name);
  }
  waits.emplace_back(Requester::of_member("alice"), "alice1");
  for (const auto& w : waits) gates->add(w.second);
  {
    Runtime rt;
    const std::shared_ptr<void> open_at_end(nullptr, [&gates](void*) { gates->open_all(); });
    for (const auto& w : waits) {
      asio::co_spawn(rt.io, gated_wait(gates, w.first, w.second), asio::detached);
      if (w.second == "o7b") {
        ASSERT_TRUE(eventually([&] { return gates->count_running("o") == kOwnerWaits; }));
      }
    }
    ASSERT_TRUE(eventually([&] { return gates->runs("alice1"); }))
        << "a member waited behind the owner's waits";
    ASSERT_TRUE(eventually([&] { return gates->count_running("bob") == 2; }));
    EXPECT_EQ(gates->count_running("o"), kOwnerWaits) << "the owner's ids ran past their share";
    EXPECT_FALSE(gates->runs("x1"));

    // A turn of o1 ends: o0c, first in line, may not run (o0 runs two), so o8a behind it does.
    gates->open("o1a");
    ASSERT_TRUE(eventually([&] { return gates->runs("o8a"); })) << "o0c held up the line";
    EXPECT_FALSE(gates->runs("o0c"));
    EXPECT_FALSE(gates->runs("o8b"));
    // One of o0's ends: o0c now goes first.
    gates->open("o0a");
    ASSERT_TRUE(eventually([&] { return gates->runs("o0c"); }));
    EXPECT_FALSE(gates->runs("o8b"));
    EXPECT_FALSE(gates->runs("x1"));
    for (const auto& w : waits) {
      if (w.second != "o1a" && w.second != "o0a") gates->open(w.second);
    }
    ASSERT_TRUE(eventually([&] { return gates->ended.load() == static_cast<int>(waits.size()); }));
  }
}

/// A wait of a requester that may go away; `left` counts those that ended without their turn.
asio::awaitable<void> gated_wait_unless(std::shared_ptr<Gates> gates, Requester requester,
                                        std::string name, std::shared_ptr<StopSignal> gone,
                                        std::shared_ptr<std::atomic<int>> left) {
  GatedCall call{gates, name};
  std::optional<std::string> ran =
      co_await run_waiting_unless(std::move(requester), std::move(gone), std::move(call));
  if (!ran) ++*left;
  ++gates->ended;
}

TEST(LongWait, AWaitInLineLeavesItWhenItsRequesterGoesAndHoldsNoTurn) {
  static_assert(kWaitsPerRequester == 2 && kOwnerWaits == 16, "the names below count on these");
  auto gates = std::make_shared<Gates>();
  auto gone = std::make_shared<StopSignal>();
  auto left = std::make_shared<std::atomic<int>>(0);
  // Eight owner ids fill the owner's turns; two waits of a closing client queue behind them,
  // then one of a new id.
  std::vector<std::string> owners;
  for (int i = 0; i < 8; ++i) {
    for (const char* n : {"a", "b"}) owners.push_back("o" + std::to_string(i) + n);
  }
  for (const auto& name : owners) gates->add(name);
  for (const char* name : {"closing1", "closing2", "fresh"}) gates->add(name);
  {
    Runtime rt;
    const std::shared_ptr<void> open_at_end(nullptr, [&gates](void*) { gates->open_all(); });
    for (const auto& name : owners) {
      asio::co_spawn(rt.io, gated_wait(gates, Requester::of_client(name.substr(0, 2)), name),
                     asio::detached);
    }
    ASSERT_TRUE(eventually([&] { return gates->count_running("o") == kOwnerWaits; }));
    for (const char* name : {"closing1", "closing2"}) {
      asio::co_spawn(rt.io, gated_wait_unless(gates, Requester::of_client("closing"), name, gone, left),
                     asio::detached);
    }
    asio::co_spawn(rt.io, gated_wait(gates, Requester::of_client("fresh"), "fresh"), asio::detached);
    // The runtime's one thread runs tasks in the order they came: once this has run, each of
    // them stands in line.
    std::promise<void> queued;
    asio::post(rt.io, [&] { queued.set_value(); });
    queued.get_future().wait();
    gone->stop();
    ASSERT_TRUE(eventually([&] { return left->load() == 2; })) << "the closing waits stayed in line";
    // The next turn that ends goes to the new id: the closed client's waits hold no place.
    gates->open("o0a");
    ASSERT_TRUE(eventually([&] { return gates->runs("fresh"); }));
    EXPECT_FALSE(gates->runs("closing1"));
    EXPECT_FALSE(gates->runs("closing2"));
    // Gone before it asks: no turn at all, even with room.
    auto late = std::make_shared<std::atomic<int>>(0);
    gates->add("late");
    asio::co_spawn(rt.io, gated_wait_unless(gates, Requester::of_member("m"), "late", gone, late),
                   asio::detached);
    ASSERT_TRUE(eventually([&] { return late->load() == 1; }));
    EXPECT_FALSE(gates->runs("late"));
    gates->open_all();
    ASSERT_TRUE(eventually([&] { return gates->ended.load() == kOwnerWaits + 4; }));
  }
}

asio::awaitable<void> lock_once(std::filesystem::path path, std::chrono::milliseconds bound,
                                std::promise<sys::SysResult<fs::FileLock>>* out) {
  out->set_value(co_await lock_within(std::move(path), bound));
}

TEST(LongWait, ALockIsRetriedWithoutAThreadAndGivenUpAtItsBound) {
  merovane::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "run" / "x.lock";
  auto holder = fs::FileLock::acquire(path);
  ASSERT_TRUE(holder) << holder.error().text();

  // Held past the bound: an error naming the file and its holder.
  {
    std::promise<sys::SysResult<fs::FileLock>> result;
    auto got = result.get_future();
    Runtime rt;
    asio::co_spawn(rt.io, lock_once(path, 200ms, &result), asio::detached);
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    auto lock = got.get();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "flock " + path.string() + ": held by pid " +
                                       std::to_string(::getpid()) + " - gave up after 0.2 s");
  }

  // Let go while it waits: the waiter gets it. The runtime has one thread, so the release
  // below runs only because the waiter holds none.
  {
    std::promise<sys::SysResult<fs::FileLock>> result;
    auto got = result.get_future();
    asio::io_context io;
    asio::co_spawn(io, lock_once(path, 120s, &result), asio::detached);
    asio::post(io, [&] { holder = tl::unexpected(sys::SysError{"released", "", 0}); });
    std::thread([&io] { io.run(); }).join();
    ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(got.get());
  }
}

}  // namespace
}  // namespace merovane::core::sync
