#pragma once
// The one notification that link tasks raise for the rollout: a single permit. Raising wakes the
// waiter, or, when nobody waits, stores one permit that the next wait takes at once; raising
// again while a permit is stored adds nothing. `serve` owns the one instance and passes it by
// reference.

#include <mutex>

#include <asio/awaitable.hpp>

#include "core/sync/notifier.h"

namespace merovane::coord {

class Nudge {
 public:
  /// Never blocks.
  void raise();

  /// Takes the stored permit; false when none is stored.
  bool try_take();

  /// Completes once a permit could be taken (at once when one is stored). Cancellable.
  asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  bool permit_ = false;
  core::sync::Notifier raised_;
};

}  // namespace merovane::coord
