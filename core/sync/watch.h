#pragma once
// A latest-value channel: writers on any thread replace the value, any number of readers take a
// consistent copy of the newest one, and readers that must react to each change wait for a newer
// version, from a thread (wait_newer) or an asynchronous task (wait_change), or register a
// listener that the writer calls after every publish.
//
// One shared object, written and read by whoever holds it:
//
//   auto census = std::make_shared<Watch<std::optional<Census>>>();   // starts empty
//   census->publish(startup_census());               // a thread
//   std::uint64_t seen = census->version();
//   if (!census->get() && !census->closed()) co_await census->wait_change(seen);
//
// Or split into one sender and counted receivers, so that a producer thread learns when nobody
// listens any more (publish() then returns false and drops the value):
//
//   auto [tx, rx] = make_watch<State>(initial);
//   std::thread([tx = std::move(tx)]() mutable { while (tx.publish(next())) ...; }).detach();
//   State now = rx.get();
//   auto sub = rx.on_publish([&] { asio::post(ex, wake); });   // until `sub` is dropped

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/sync/notifier.h"

namespace merovane::core::sync {

using WatchSubscription = Subscription;

template <class T>
class Watch {
 public:
  Watch() requires std::default_initializable<T> : value_() {}
  explicit Watch(T initial) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  /// Replaces the value, then wakes the waiters and calls the listeners.
  void publish(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    notifier_.notify();
  }

  /// No more values will come: wakes every waiter.
  void close() { notifier_.close(); }

  /// A copy of the newest value, taken under the channel's short lock.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  /// Reads under the value's lock without copying it whole.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

  /// The number of values published so far (0 while the initial value stands). The version moves
  /// after the value: a reader that took the version before looking at the value misses nothing
  /// by waiting on it.
  std::uint64_t version() const { return notifier_.version(); }
  bool closed() const { return notifier_.closed(); }

  /// Completes once the version differs from `seen` or the channel is closed.
  asio::awaitable<void> wait_change(std::uint64_t seen) { return notifier_.wait_change(seen); }

  /// Blocks until the version differs from `seen`, the channel is closed, or `timeout` passes;
  /// returns the version then.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return notifier_.wait_newer(seen, timeout);
  }

  /// Calls `listener` on the publishing thread after every publish until the subscription is
  /// dropped. The listener must be short and must not subscribe or unsubscribe itself.
  [[nodiscard]] Subscription on_publish(std::function<void()> listener) const {
    return notifier_.on_notify(std::move(listener));
  }

 private:
  mutable std::mutex mu_;
  T value_;
  Notifier notifier_;
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchPair {
  explicit WatchPair(T initial) : watch(std::move(initial)) {}
  Watch<T> watch;
  std::atomic<std::size_t> receivers = 0;
};

}  // namespace detail

/// The reading end of a split channel. Copies are further receivers; the sender sees the channel
/// closed when the last one is dropped.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : shared_(other.shared_) { attach(); }
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      attach();
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  /// A copy of the newest value.
  T get() const { return shared_->watch.get(); }

  /// The number of values published so far (0 while the initial value stands).
  std::uint64_t version() const { return shared_->watch.version(); }

  /// Blocks until the version exceeds `seen`, the sender is gone, or `timeout` passes; returns
  /// the version then.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    return shared_->watch.wait_newer(seen, timeout);
  }

  /// Completes once the version differs from `seen` or the sender is gone.
  asio::awaitable<void> wait_change(std::uint64_t seen) const {
    return shared_->watch.wait_change(seen);
  }

  /// True while the sender exists.
  bool sender_alive() const { return !shared_->watch.closed(); }

  /// Calls `listener` on the sender's thread after every publish until the subscription is
  /// dropped. The listener must be short and must not subscribe or unsubscribe itself.
  [[nodiscard]] Subscription on_publish(std::function<void()> listener) const {
    return shared_->watch.on_publish(std::move(listener));
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchPair<T>> shared)
      : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    if (shared_) ++shared_->receivers;
  }
  void detach() {
    if (auto shared = std::move(shared_)) --shared->receivers;
  }

  std::shared_ptr<detail::WatchPair<T>> shared_;
};

/// The writing end of a split channel; move-only. Dropping it closes the channel.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  /// Replaces the value and wakes the receivers. Returns false, dropping the value, when no
  /// receiver is left.
  bool publish(T value) {
    if (!has_receivers()) return false;
    shared_->watch.publish(std::move(value));
    return true;
  }

  /// True while at least one receiver exists.
  bool has_receivers() const { return shared_->receivers.load() > 0; }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchPair<T>> shared)
      : shared_(std::move(shared)) {}
  void close() {
    if (auto shared = std::move(shared_)) shared->watch.close();
  }

  std::shared_ptr<detail::WatchPair<T>> shared_;
};

/// A channel holding `initial` (version 0), with its sender and its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchPair<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared)};
}

}  // namespace merovane::core::sync
