#pragma once

// Waiting for something another thread or process does, without a timed assertion: polls a
// condition every few milliseconds under a generous overall deadline. Header-only.
//
//   ASSERT_TRUE(merovane::testing::eventually([&] { return fs::exists(ready); }));

#include <chrono>
#include <thread>

namespace merovane::testing {

/// True as soon as `cond()` is; false when it still is not after about 20 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace merovane::testing
