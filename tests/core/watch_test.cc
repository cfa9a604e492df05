/*
 * Exercises a holder of the latest value, which counts publishes in a version and wakes whoever
 * waits for a newer one. It comes as a sender and receiver pair from make_watch, or as one Watch
 * that tasks share by pointer. A waiter passes the version it last saw and is released by a later
 * version or by the end of the sending side. The 60 s limits are upper bounds for a failing run,
 * while the short ones give waiters time to settle.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/sync/watch.h"

namespace merovane::core::sync {
namespace {

using namespace std::chrono_literals;

TEST(Watch, LatestValueAndVersion) {
  auto [tx, rx] = make_watch(std::string("initial"));
  EXPECT_EQ(rx.get(), "initial");
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_TRUE(tx.publish("one"));
  EXPECT_TRUE(tx.publish("two"));
  EXPECT_EQ(rx.get(), "two");
  EXPECT_EQ(rx.version(), 2u);
  auto copy = rx;
  EXPECT_EQ(copy.get(), "two");
}

TEST(Watch, PublishFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = make_watch(0);
  {
    auto copy = rx;
    // Moving rx in here leaves no receiver outside the block, so both remaining ones end at the
    // closing brace and the next publish reaches nobody.
    auto moved = std::move(rx);
    EXPECT_TRUE(tx.has_receivers());
    EXPECT_TRUE(tx.publish(1));
  }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.publish(2));
}

TEST(Watch, WaitNewerWakesOnPublishAndOnSenderEnd) {
  auto [tx, rx] = make_watch(0);
  // The thread owns the sender, so the sender ends with it; the join below makes that certain
  // before sender_alive is asked.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.publish(7);
  });
  EXPECT_EQ(rx.wait_newer(0, 60s), 1u);
  EXPECT_EQ(rx.get(), 7);
  producer.join();  // the sender is gone now
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_EQ(rx.wait_newer(1, 60s), 1u);  // returns at once instead of waiting
  // Version 5 was never reached: the call returns the current version, 1, and not the one it was
  // given.
  EXPECT_EQ(rx.wait_newer(5, 1ms), 1u);
}

TEST(Watch, ListenersRunAfterEachPublishUntilDropped) {
  auto [tx, rx] = make_watch(0);
  std::atomic<int> calls = 0;
  int seen = -1;
  {
    // The handle keeps the listener registered, so the third publish, made after sub is destroyed,
    // no longer counts.
    auto sub = rx.on_publish([&, r = rx] {
      ++calls;
      seen = r.get();
    });
    tx.publish(1);
    tx.publish(2);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, 2);
  }
  tx.publish(3);
  EXPECT_EQ(calls, 2);
}

// The shared form as the daemon uses it: empty until the first publish, tasks wait for a change.
asio::awaitable<void> wait_for_value(Watch<std::optional<int>>* w, std::vector<std::string>* log) {
  for (;;) {
    // The version is read before the value. If a publish or close lands between the reads and the
    // wait, seen is already out of date and wait_change returns at once; read the other way round,
    // that change could be slept through.
    const std::uint64_t seen = w->version();
    if (auto v = w->get()) {
      log->push_back("value " + std::to_string(*v));
      co_return;
    }
    if (w->closed()) {
      log->push_back("closed");
      co_return;
    }
    co_await w->wait_change(seen);
  }
}

TEST(Watch, TasksWakeOnAPublishFromAnotherThreadAndOnClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    Watch<std::optional<int>> w;
    EXPECT_EQ(w.get(), std::nullopt);
    EXPECT_EQ(w.version(), 0u);
    asio::io_context io;
    std::vector<std::string> log;
    asio::co_spawn(io, wait_for_value(&w, &log), asio::detached);
    asio::co_spawn(io, wait_for_value(&w, &log), asio::detached);
    io.run_for(20ms);  // both are waiting now
    EXPECT_TRUE(log.empty());
    std::thread writer([&] {
      if (close) {
        w.close();
      } else {
        w.publish(5);
      }
    });
    io.run_for(60s);  // ends as soon as both tasks are done
    writer.join();
    EXPECT_EQ(log, std::vector<std::string>(2, close ? "closed" : "value 5"));
  }
}

TEST(Watch, WaitChangeReturnsAtOnceWhenAlreadyMoved) {
  Watch<int> w(1);
  w.publish(2);
  asio::io_context io;
  bool done = false;
  // The coroutine takes what it needs as parameters, which are copied into its frame. Captures
  // would be destroyed with the temporary lambda while the task is still suspended.
  asio::co_spawn(
      io, [](Watch<int>* w, bool* done) -> asio::awaitable<void> {
        co_await w->wait_change(0);
        *done = true;
      }(&w, &done),
      asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(done);
  EXPECT_EQ(w.with([](const int& v) { return v * 10; }), 20);
}

TEST(Watch, TheSplitFormWakesTasksWhenTheSenderGoes) {
  auto [tx, rx] = make_watch(0);
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io, [](WatchReceiver<int> rx, bool* woke) -> asio::awaitable<void> {
        co_await rx.wait_change(0);
        *woke = true;
      }(rx, &woke),
      asio::detached);
  io.run_for(20ms);
  EXPECT_FALSE(woke);
  { auto gone = std::move(tx); }
  io.run_for(60s);
  EXPECT_TRUE(woke);
  EXPECT_FALSE(rx.sender_alive());
}

}  // namespace
}  // namespace merovane::core::sync
