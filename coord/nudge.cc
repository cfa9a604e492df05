#include "coord/nudge.h"

namespace merovane::coord {

void Nudge::raise() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  raised_.notify();
}

bool Nudge::try_take() {
  std::lock_guard lock(mu_);
  bool had = permit_;
  permit_ = false;
  return had;
}

asio::awaitable<void> Nudge::wait() {
  for (;;) {
    // The version is read before looking, so a raise between the look and the wait is not lost.
    const auto seen = raised_.version();
    if (try_take()) co_return;
    co_await raised_.wait_change(seen);
  }
}

}  // namespace merovane::coord
