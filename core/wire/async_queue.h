#pragma once

// A bounded first-in first-out queue between coroutines, safe across threads: any number of
// senders, one receiver. Senders wait while it is full; the receiver waits while it is empty.
// Unlike asio's experimental channel, closing the sending side keeps the queued items for the
// receiver, and closing the receiving side wakes senders that wait for room.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sync/waiter.h"

namespace merovane::core::wire {

namespace detail {

using core::sync::HandlerWaiter;
using core::sync::Waiter;

using WaiterList = std::vector<std::unique_ptr<Waiter>>;

inline void wake_all(WaiterList list) {
  for (auto& w : list) w->wake();
}

/// Suspends until `ready()` (evaluated under `mutex`) holds; the waiter is parked on `list`,
/// whose owner wakes it after changing what `ready` looks at.
template <class Ready>
asio::awaitable<void> wait_until(std::mutex& mutex, WaiterList& list, Ready ready) {
  auto init = [&mutex, &list, ready](auto handler) {
    std::unique_lock lock(mutex);
    if (ready()) {
      lock.unlock();
      HandlerWaiter<decltype(handler)>(std::move(handler)).wake();
      return;
    }
    list.push_back(std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler)));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

}  // namespace detail

/// An auto-reset event with one waiter: `notify` before `wait` is remembered once.
class AsyncEvent {
 public:
  void notify() {
    detail::WaiterList woken;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      woken.swap(waiters_);
    }
    detail::wake_all(std::move(woken));
  }

  asio::awaitable<void> wait() {
    co_await detail::wait_until(mutex_, waiters_, [this] { return set_; });
    std::lock_guard lock(mutex_);
    set_ = false;
  }

 private:
  std::mutex mutex_;
  bool set_ = false;
  detail::WaiterList waiters_;
};

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(std::size_t capacity) : capacity_(capacity) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  /// Poked whenever an item arrives or the senders close, for a receiver that waits on several
  /// queues at once. Set before the queue is shared.
  void set_listener(AsyncEvent* event) { listener_ = event; }

  /// Waits for room and queues `item`; false (the item dropped) once the receiver is gone.
  asio::awaitable<bool> send(T item) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (receiver_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          ++accepted_;
          detail::WaiterList woken;
          woken.swap(receive_waiters_);
          lock.unlock();
          detail::wake_all(std::move(woken));
          if (listener_) listener_->notify();
          co_return true;
        }
      }
      co_await detail::wait_until(mutex_, send_waiters_,
                                  [this] { return receiver_closed_ || items_.size() < capacity_; });
    }
  }

  /// No more items will be sent; the receiver still gets those queued, then the end.
  void close_senders() {
    detail::WaiterList woken;
    {
      std::lock_guard lock(mutex_);
      senders_closed_ = true;
      woken.swap(receive_waiters_);
    }
    detail::wake_all(std::move(woken));
    if (listener_) listener_->notify();
  }

  /// The next item if one is queued, without waiting.
  std::optional<T> try_receive() {
    detail::WaiterList woken;
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() || receiver_closed_) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      woken.swap(send_waiters_);
    }
    detail::wake_all(std::move(woken));
    return item;
  }

  /// Waits for the next item; nullopt at the end (senders closed and nothing left, or the
  /// receiving side closed).
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      std::optional<T> item = try_receive();
      if (item) co_return item;
      if (ended()) co_return std::nullopt;
      co_await detail::wait_until(mutex_, receive_waiters_, [this] {
        return !items_.empty() || senders_closed_ || receiver_closed_;
      });
    }
  }

  /// Senders closed and every item taken (or the receiver gone).
  bool ended() {
    std::lock_guard lock(mutex_);
    return receiver_closed_ || (senders_closed_ && items_.empty());
  }

  /// The receiver is gone: queued items are dropped, waiting and later sends return false.
  void close_receiver() {
    detail::WaiterList woken;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_closed_ = true;
      dropped.swap(items_);
      woken.swap(send_waiters_);
      for (auto& w : receive_waiters_) woken.push_back(std::move(w));
      receive_waiters_.clear();
    }
    detail::wake_all(std::move(woken));
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  /// How many items were ever queued: the position, counted from 1, of the last one queued.
  std::uint64_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  AsyncEvent* listener_ = nullptr;
  std::mutex mutex_;
  std::deque<T> items_;
  std::uint64_t accepted_ = 0;
  bool senders_closed_ = false;
  bool receiver_closed_ = false;
  detail::WaiterList send_waiters_;
  detail::WaiterList receive_waiters_;
};

}  // namespace merovane::core::wire
