#include "agent/util/notifier.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::agent::util {

// A waiter is a one-slot channel: a send that comes before the receive is kept, so a wake-up
// that races the start of the wait is never lost.
struct Notifier::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

Notifier::Notifier() = default;
Notifier::~Notifier() = default;

void Notifier::notify() {
  std::lock_guard lock(mu_);
  ++version_;
  wake_all_locked();
}

void Notifier::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  wake_all_locked();
}

std::uint64_t Notifier::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool Notifier::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Notifier::wake_all_locked() {
  for (auto& w : waiters_) w->channel.try_send(asio::error_code{}, true);
  waiters_.clear();
}

asio::awaitable<void> Notifier::wait_change(std::uint64_t seen) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard lock(mu_);
    if (version_ != seen || closed_) co_return;
    waiters_.push_back(waiter);
  }
  co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // A wait that was cancelled (the other side of an `||` won) leaves its waiter behind; a task
  // that waits with a short timer against a quiet notifier would otherwise pile them up.
  std::lock_guard lock(mu_);
  std::erase(waiters_, waiter);
}

}  // namespace merovane::agent::util
