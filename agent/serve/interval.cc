#include "agent/serve/interval.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::agent::serve {

Interval::Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period) {}

asio::awaitable<void> Interval::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    co_return;
  }
  timer_.expires_at(*next_);
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Measured from when the tick really came: a late one delays the rest.
  next_ = std::max(*next_, std::chrono::steady_clock::now()) + period_;
}

}  // namespace merovane::agent::serve
