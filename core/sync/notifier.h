#pragma once
// A change counter that any thread bumps and that threads and asynchronous tasks alike wait on.
// The waiting side remembers the version it has seen and waits until it moves on or the notifier
// closes, so a change that comes between looking and waiting is never missed.
//
//   std::uint64_t seen = n.version();
//   ... look at the state the counter guards ...
//   co_await n.wait_change(seen);               // a task
//   n.wait_newer(seen, std::chrono::seconds(1)); // a thread
//   auto sub = n.on_notify([&] { asio::post(ex, wake); });   // until `sub` is dropped

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace merovane::core::sync {

/// Keeps a listener registered; dropping it unregisters the listener, after which it is not
/// called again.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (remove_) std::exchange(remove_, nullptr)();
  }

 private:
  friend class Notifier;
  explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}
  std::function<void()> remove_;
};

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Bumps the version, wakes every waiter, then calls the listeners on this thread.
  void notify();
  /// Marks the notifier closed (no more changes) and wakes every waiter.
  void close();

  std::uint64_t version() const;
  bool closed() const;

  /// Completes once the version differs from `seen` or the notifier is closed; at once when that
  /// is already so.
  asio::awaitable<void> wait_change(std::uint64_t seen);

  /// Blocks until the version differs from `seen`, the notifier is closed, or `timeout` passes;
  /// returns the version then.
  std::uint64_t wait_newer(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  /// Calls `listener` on the notifying thread after every notify() until the subscription is
  /// dropped. The listener must be short and must not subscribe or unsubscribe itself.
  [[nodiscard]] Subscription on_notify(std::function<void()> listener) const;

 private:
  struct Waiter;
  struct Listeners;
  void wake_all_locked();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  // Shared with the subscriptions, which may outlive the notifier.
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace merovane::core::sync
