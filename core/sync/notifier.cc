#include "core/sync/notifier.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::core::sync {

// A waiter is a one-slot channel: a send that comes before the receive is kept, so a wake-up
// that races the start of the wait is never lost.
struct Notifier::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

// Listeners are called with this mutex held, so that a listener is never called after its
// subscription has been dropped.
struct Notifier::Listeners {
  std::mutex mu;
  std::map<std::uint64_t, std::function<void()>> by_id;
  std::uint64_t next = 0;
};

Notifier::Notifier() : listeners_(std::make_shared<Listeners>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
  {
    std::lock_guard lock(mu_);
    ++version_;
    wake_all_locked();
  }
  changed_.notify_all();
  std::lock_guard lock(listeners_->mu);
  for (auto& [id, listener] : listeners_->by_id) listener();
}

void Notifier::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    wake_all_locked();
  }
  changed_.notify_all();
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

std::uint64_t Notifier::wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return version_ != seen || closed_; });
  return version_;
}

Subscription Notifier::on_notify(std::function<void()> listener) const {
  std::uint64_t id;
  {
    std::lock_guard lock(listeners_->mu);
    id = listeners_->next++;
    listeners_->by_id.emplace(id, std::move(listener));
  }
  std::weak_ptr<Listeners> weak = listeners_;
  return Subscription([weak, id] {
    if (auto listeners = weak.lock()) {
      std::lock_guard lock(listeners->mu);
      listeners->by_id.erase(id);
    }
  });
}

}  // namespace merovane::core::sync
