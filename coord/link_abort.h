#pragma once
// The abort handle of one link supervisor task. Aborting emits terminal cancellation on the
// task's slot (timers, child waits and pool calls end at once) and runs the closers that the
// running session registered for the waits Asio cannot cancel (the incoming control channel).
// Both happen on the task's strand, so nothing races with the task itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

namespace merovane::coord {

class LinkAbort : public std::enable_shared_from_this<LinkAbort> {
 public:
  /// `strand` is the strand the supervised task runs on.
  explicit LinkAbort(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  /// Aborts the task; safe from any thread, and more than once. `last` (if any) runs on the
  /// strand after the closers, so it comes after anything the task did before the abort took
  /// hold; a task that checks `aborted()` on the strand before each write does nothing after it.
  /// A later abort does nothing, its `last` included.
  void abort(std::function<void()> last = {});
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

  /// The slot to bind to the task's completion handler before spawning it.
  asio::cancellation_slot slot() { return signal_.slot(); }

  /// On the strand: registers `fn` to run at the abort (at once when the task is aborted
  /// already). Returns the key that `forget` takes.
  std::uint64_t on_abort(std::function<void()> fn);
  /// On the strand: drops a registered closer.
  void forget(std::uint64_t key);

 private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> aborted_{false};
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

/// Registers a closer for the life of a scope.
class AbortScope {
 public:
  AbortScope(std::shared_ptr<LinkAbort> abort, std::function<void()> fn) : abort_(std::move(abort)) {
    if (abort_) key_ = abort_->on_abort(std::move(fn));
  }
  ~AbortScope() {
    if (abort_) abort_->forget(key_);
  }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

 private:
  std::shared_ptr<LinkAbort> abort_;
  std::uint64_t key_ = 0;
};

}  // namespace merovane::coord
