#pragma once
// One suspended wait that whoever it waits on wakes once: a coroutine parked on a queue or a
// claim, resumed on its own executor, or anything else that implements `wake`.

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace merovane::core::sync {

class Waiter {
 public:
  virtual ~Waiter() = default;
  /// Called once, on any thread, with no lock of the waker's held.
  virtual void wake() = 0;
};

/// A suspended coroutine's completion handler, posted to its own executor when woken.
template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
  void wake() override {
    auto ex = asio::get_associated_executor(handler_);
    asio::post(ex, std::move(handler_));
  }

 private:
  Handler handler_;
};

}  // namespace merovane::core::sync
