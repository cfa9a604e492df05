#pragma once
// A latest-value channel between threads: one sender replaces the value, any number of
// receivers read a consistent copy of the newest one. Receivers that need to react to each
// publish either wait for a newer version (blocking) or register a listener that the sender calls
// after every publish (to wake an asynchronous task, post from it to the task's executor).
//
//   auto [tx, rx] = merovane::core::sync::make_watch<State>(initial);
//   std::thread([tx = std::move(tx)]() mutable { while (tx.publish(next())) ...; }).detach();
//   State now = rx.get();
//   auto sub = rx.on_publish([&] { asio::post(ex, wake); });   // until `sub` is dropped
//
// The sender learns that every receiver is gone: publish() then returns false and drops the
// value, which is how a producer thread knows to end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace merovane::core::sync {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

namespace detail {

template <class T>
struct WatchShared {
  explicit WatchShared(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  T value;
  std::uint64_t version = 0;
  std::size_t receivers = 0;
  bool sender_alive = true;

  // Listeners are called with this mutex held, so that a listener is never called after its
  // subscription has been dropped.
  std::mutex listeners_mutex;
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t next_listener = 0;
};

}  // namespace detail

/// Keeps a listener registered; dropping it unregisters the listener, after which it is not
/// called again.
class WatchSubscription {
 public:
  WatchSubscription() = default;
  WatchSubscription(WatchSubscription&& other) noexcept
      : remove_(std::exchange(other.remove_, nullptr)) {}
  WatchSubscription& operator=(WatchSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  WatchSubscription(const WatchSubscription&) = delete;
  WatchSubscription& operator=(const WatchSubscription&) = delete;
  ~WatchSubscription() { reset(); }

  void reset() {
    if (remove_) std::exchange(remove_, nullptr)();
  }

 private:
  template <class T>
  friend class WatchReceiver;
  explicit WatchSubscription(std::function<void()> remove) : remove_(std::move(remove)) {}
  std::function<void()> remove_;
};

/// The reading end. Copies are further receivers; the sender sees the channel closed when the
/// last one is dropped.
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

  /// A copy of the newest value, taken under the channel's short lock.
  T get() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  /// The number of values published so far (0 while the initial value stands).
  std::uint64_t version() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
  }

  /// Blocks until the version exceeds `seen`, the sender is gone, or `timeout` passes; returns
  /// the version then.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] {
      return shared_->version > seen || !shared_->sender_alive;
    });
    return shared_->version;
  }

  /// True while the sender exists.
  bool sender_alive() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sender_alive;
  }

  /// Calls `listener` on the sender's thread after every publish until the subscription is
  /// dropped. The listener must be short and must not subscribe or unsubscribe itself.
  [[nodiscard]] WatchSubscription on_publish(std::function<void()> listener) const {
    std::uint64_t id;
    {
      std::lock_guard lock(shared_->listeners_mutex);
      id = shared_->next_listener++;
      shared_->listeners.emplace(id, std::move(listener));
    }
    std::weak_ptr<detail::WatchShared<T>> weak = shared_;
    return WatchSubscription([weak, id] {
      if (auto shared = weak.lock()) {
        std::lock_guard lock(shared->listeners_mutex);
        shared->listeners.erase(id);
      }
    });
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
  }
  void detach() {
    if (!shared_) return;
    // The last reference may go with this receiver: release it only after the lock.
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    --shared->receivers;
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

/// The writing end; move-only.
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
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->receivers == 0) return false;
      shared_->value = std::move(value);
      ++shared_->version;
    }
    shared_->changed.notify_all();
    std::lock_guard lock(shared_->listeners_mutex);
    for (auto& [id, listener] : shared_->listeners) listener();
    return true;
  }

  /// True while at least one receiver exists.
  bool has_receivers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers > 0;
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchShared<T>> shared)
      : shared_(std::move(shared)) {}
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_alive = false;
    }
    shared_->changed.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::WatchShared<T>> shared_;
};

/// A channel holding `initial` (version 0), with its sender and its first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto shared = std::make_shared<detail::WatchShared<T>>(std::move(initial));
  return {WatchSender<T>(shared), WatchReceiver<T>(shared)};
}

}  // namespace merovane::core::sync
