#pragma once
// The waits that order jobs, workspace requests and garbage collection on one worker: a counting
// semaphore whose waiters are served strictly first-in first-out, and, built on it, a
// reader-writer lock (a shared holder takes one unit, an exclusive holder all of them), as the
// asynchronous runtime has neither.
//
//   auto permit = sem.try_acquire();                       // never waits
//   auto got = co_await sem.acquire(options);              // waits, optionally bounded
//   if (!got) { got.error() == WaitEnd::timed_out ... }
//   post_blocking([p = std::move(*got)]() mutable { ...; p.release(); });   // any thread
//
// First-in first-out: while anyone waits, a try fails and a new wait queues behind, even when
// units are free. So a waiting exclusive request holds back the shared requests that come after
// it, waiting or only tried, and a writer is never starved by a stream of readers.
//
// A caller that must fix its order before it can wait (it answers its client first) takes its
// place in the line now with `join` and waits on it later with `wait`: whoever joins after it is
// served after it, however late its wait begins.
//
// A wait ends in one of three ways: the units are granted, its limit passes, or the `WaitCancel`
// it names is raised. A wait whose task is cancelled by the runtime (the losing side of `||`) or
// whose coroutine frame is destroyed gives up its place, and units granted to it in the same
// instant are given back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace merovane::agent::workspace {

/// Why a wait ended without the units.
enum class WaitEnd {
  timed_out,  ///< the wait's limit passed
  cancelled,  ///< its `WaitCancel` was raised, or the waiting task was cancelled
};

/// A cancel raised once, from any thread; every wait that names it ends at once with
/// `WaitEnd::cancelled`, and later waits naming it end before they queue.
class WaitCancel {
 public:
  WaitCancel() = default;
  WaitCancel(const WaitCancel&) = delete;
  WaitCancel& operator=(const WaitCancel&) = delete;

  /// Raises the cancel; later calls do nothing.
  void cancel();
  bool cancelled() const;

  /// Calls `fn` once when the cancel is raised (at once, on this thread, when it already is);
  /// the returned id unregisters it. For the waits below.
  std::uint64_t on_cancel(std::function<void()> fn);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> listeners_;
};

/// How long an `acquire` may wait.
struct WaitOptions {
  /// Give up after this long; none waits until granted or cancelled.
  std::optional<std::chrono::milliseconds> limit;
  /// Give up when this is raised; must outlive the wait. None: only the limit ends it.
  WaitCancel* cancel = nullptr;
};

class FifoSemaphore;
class QueuePlace;

/// Units held of a semaphore. Move-only; released exactly once, by `release` or the destructor,
/// from any thread (a blocking-pool thread included). An empty permit holds nothing.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit();

  bool held() const { return units_ != 0; }
  std::size_t units() const { return units_; }
  /// Gives the units back and wakes the waiters they now satisfy; an empty permit does nothing.
  void release();

  /// The semaphore's shared state (defined with the semaphore).
  struct State;

 private:
  friend class FifoSemaphore;
  Permit(std::shared_ptr<State> state, std::size_t units) : state_(std::move(state)), units_(units) {}
  std::shared_ptr<State> state_;
  std::size_t units_ = 0;
};

/// A place in a semaphore's line, taken by `FifoSemaphore::join` and waited on once with
/// `FifoSemaphore::wait`. Move-only. Dropped without being waited on, it leaves the line and
/// gives back units granted to it meanwhile.
class QueuePlace {
 public:
  QueuePlace() = default;
  QueuePlace(QueuePlace&& other) noexcept = default;
  QueuePlace& operator=(QueuePlace&& other) noexcept;
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace();

  /// Whether this holds a place (not moved from, not yet waited on).
  bool taken() const { return waiter_ != nullptr; }

  /// The queued wait (defined with the semaphore).
  struct Waiter;

 private:
  friend class FifoSemaphore;
  QueuePlace(std::shared_ptr<Permit::State> state, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  void leave();
  std::shared_ptr<Permit::State> state_;
  std::shared_ptr<Waiter> waiter_;
};

/// A counting semaphore of the runtime with first-in first-out waiters. Its state lives as long
/// as any permit of it, so a permit may outlive the semaphore object.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(std::size_t units);
  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  /// `units` at once when nobody waits and they are free; none otherwise. Asking for more units
  /// than the semaphore has always fails.
  std::optional<Permit> try_acquire(std::size_t units = 1);
  /// Waits its turn for `units`. The awaiting task resumes on its own executor.
  asio::awaitable<tl::expected<Permit, WaitEnd>> acquire(std::size_t units = 1,
                                                         WaitOptions options = {});
  /// Takes a place in the line for `units` now, without waiting: granted at once when nobody
  /// waits and they are free, queued behind the waiters otherwise. `ex` is the executor of the
  /// task that will wait on it.
  QueuePlace join(const asio::any_io_executor& ex, std::size_t units = 1);
  /// Waits for the place's turn, as `acquire` waits; `place` must come from this semaphore's
  /// `join` (an empty place ends as cancelled).
  asio::awaitable<tl::expected<Permit, WaitEnd>> wait(QueuePlace place, WaitOptions options = {});

  /// Units free now.
  std::size_t available() const;
  /// Waits queued now.
  std::size_t waiting() const;
  /// The units the semaphore was made with.
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::shared_ptr<Permit::State> state_;
};

/// The most shared holders a lease admits: the runtime's own reader limit.
inline constexpr std::size_t kMaxLeaseReaders = 536'870'911;

/// A first-in first-out reader-writer lock carrying no data: a shared hold is one unit of a
/// semaphore of `kMaxLeaseReaders` units, an exclusive hold is all of them.
class AsyncRwLock {
 public:
  AsyncRwLock() : sem_(kMaxLeaseReaders) {}

  std::optional<Permit> try_lock_shared() { return sem_.try_acquire(1); }
  std::optional<Permit> try_lock() { return sem_.try_acquire(kMaxLeaseReaders); }
  asio::awaitable<tl::expected<Permit, WaitEnd>> lock_shared(WaitOptions options = {}) {
    return sem_.acquire(1, options);
  }
  asio::awaitable<tl::expected<Permit, WaitEnd>> lock(WaitOptions options = {}) {
    return sem_.acquire(kMaxLeaseReaders, options);
  }

  /// Shared holders now (0 while held exclusively or free).
  std::size_t readers() const;
  bool locked_exclusive() const { return sem_.available() == 0; }
  std::size_t waiting() const { return sem_.waiting(); }

 private:
  FifoSemaphore sem_;
};

}  // namespace merovane::agent::workspace
