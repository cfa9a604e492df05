#pragma once

// Waiting for something another thread or process does, without a timed assertion: polls a
// condition every few milliseconds under a generous overall deadline. Header-only.
//
//   ASSERT_TRUE(merovane::testing::eventually([&] { return fs::exists(ready); }));

#include <chrono>
#include <thread>

namespace merovane::testing {

/// True as soon as `cond()` is; false when it still is not after `limit` (checked once more at
/// the end, so a condition met while the poller slept still counts).
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace merovane::testing
