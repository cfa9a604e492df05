#pragma once
// The period of the daemon's background loops.

#include <chrono>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace merovane::agent::serve {

/// An interval timer: the first tick completes at once, and a tick that comes late delays the
/// following ones instead of firing the missed ones in a burst.
class Interval {
 public:
  Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period);
  /// Completes at the next tick.
  asio::awaitable<void> tick();

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> next_;
};

}  // namespace merovane::agent::serve
