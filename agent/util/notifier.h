#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

namespace merovane::agent::util {

/// A change counter that asynchronous tasks can wait on, bumped from any thread. The waiting
/// side remembers the version it has seen and waits until it moves on or the notifier closes.
class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  /// Bumps the version and wakes every waiter.
  void notify();
  /// Marks the notifier closed (no more changes) and wakes every waiter.
  void close();

  std::uint64_t version() const;
  bool closed() const;

  /// Completes once the version differs from `seen` or the notifier is closed; at once when that
  /// is already so.
  asio::awaitable<void> wait_change(std::uint64_t seen);

 private:
  struct Waiter;
  void wake_all_locked();

  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

/// A latest-value channel: one or more writers publish, any number of readers copy the current
/// value or wait for the next one.
template <class T>
class Watch {
 public:
  void publish(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    notifier_.notify();
  }
  void close() { notifier_.close(); }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool closed() const { return notifier_.closed(); }
  std::uint64_t version() const { return notifier_.version(); }
  asio::awaitable<void> wait_change(std::uint64_t seen) { return notifier_.wait_change(seen); }

  /// Reads under the value's lock without copying it whole.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  Notifier notifier_;
};

}  // namespace merovane::agent::util
