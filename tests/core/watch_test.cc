#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
    auto moved = std::move(rx);
    EXPECT_TRUE(tx.has_receivers());
    EXPECT_TRUE(tx.publish(1));
  }
  EXPECT_FALSE(tx.has_receivers());
  EXPECT_FALSE(tx.publish(2));
}

TEST(Watch, WaitNewerWakesOnPublishAndOnSenderEnd) {
  auto [tx, rx] = make_watch(0);
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    tx.publish(7);
  });
  EXPECT_EQ(rx.wait_newer(0, 60s), 1u);
  EXPECT_EQ(rx.get(), 7);
  producer.join();  // the sender is gone now
  EXPECT_FALSE(rx.sender_alive());
  EXPECT_EQ(rx.wait_newer(1, 60s), 1u);  // returns at once instead of waiting
  EXPECT_EQ(rx.wait_newer(5, 1ms), 1u);
}

TEST(Watch, ListenersRunAfterEachPublishUntilDropped) {
  auto [tx, rx] = make_watch(0);
  std::atomic<int> calls = 0;
  int seen = -1;
  {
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

}  // namespace
}  // namespace merovane::core::sync
