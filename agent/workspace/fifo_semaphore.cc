#include "agent/workspace/fifo_semaphore.h"

#include <algorithm>
#include <deque>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::agent::workspace {

// ---- WaitCancel ------------------------------------------------------------------------------

void WaitCancel::cancel() {
  std::map<std::uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    listeners.swap(listeners_);
  }
  for (auto& [id, fn] : listeners) fn();
}

bool WaitCancel::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::uint64_t WaitCancel::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      std::uint64_t id = next_++;
      listeners_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void WaitCancel::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

// ---- the shared state ------------------------------------------------------------------------

namespace {

enum class WaitStatus { waiting, granted, timed_out, cancelled };

}  // namespace

/// One queued wait. Its status changes only under the semaphore's mutex; the channel only wakes
/// the waiting task, which then reads the status.
struct QueuePlace::Waiter {
  Waiter(const asio::any_io_executor& ex, std::size_t n) : units(n), channel(ex, 1) {}
  std::size_t units;
  WaitStatus status = WaitStatus::waiting;
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

namespace {

using SemWaiter = QueuePlace::Waiter;
using WaiterPtr = std::shared_ptr<SemWaiter>;
using WaiterRef = std::weak_ptr<SemWaiter>;

}  // namespace

// Lifetimes: a waiter's channel belongs to the waiting task's runtime, so only that task may drop
// the last reference to it. Everyone else (granting releases on other threads, the timer, the
// cancel) wakes it and lets go of it while holding `mu`, and the task takes `mu` after it woke
// before it reads its status: by then no other reference is left.
struct Permit::State {
  explicit State(std::size_t units) : available(units) {}

  std::mutex mu;
  std::size_t available;
  std::deque<WaiterPtr> queue;

  /// Grants the front waiters, in order, while their units are free. Under `mu`.
  void grant_locked() {
    while (!queue.empty() && queue.front()->units <= available) {
      WaiterPtr w = std::move(queue.front());
      queue.pop_front();
      available -= w->units;
      w->status = WaitStatus::granted;
      w->channel.try_send(asio::error_code{}, true);
    }
  }

  void give_back(std::size_t units) {
    std::lock_guard lock(mu);
    available += units;
    grant_locked();
  }

  /// Ends a wait that is still queued with `end`; a wait already granted keeps its units unless
  /// `return_grant` (its task is gone), in which case they are given back. Either way the waiters
  /// behind it get their chance: leaving the front may free the way for them.
  void end_wait(const WaiterRef& ref, WaitStatus end, bool return_grant) {
    std::lock_guard lock(mu);
    WaiterPtr w = ref.lock();
    if (!w) return;
    if (w->status == WaitStatus::waiting) {
      std::erase(queue, w);
      w->status = end;
      w->channel.try_send(asio::error_code{}, true);
    } else if (w->status == WaitStatus::granted && return_grant) {
      available += w->units;
      w->status = end;
    } else {
      return;
    }
    grant_locked();
  }
};

// ---- Permit ----------------------------------------------------------------------------------

Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), units_(std::exchange(other.units_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    units_ = std::exchange(other.units_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  std::size_t units = std::exchange(units_, 0);
  auto state = std::move(state_);
  if (units != 0 && state) state->give_back(units);
}

// ---- FifoSemaphore ---------------------------------------------------------------------------

FifoSemaphore::FifoSemaphore(std::size_t units)
    : capacity_(units), state_(std::make_shared<Permit::State>(units)) {}

std::optional<Permit> FifoSemaphore::try_acquire(std::size_t units) {
  if (units == 0 || units > capacity_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->queue.empty() || state_->available < units) return std::nullopt;
  state_->available -= units;
  return Permit(state_, units);
}

std::size_t FifoSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t FifoSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

// ---- QueuePlace ------------------------------------------------------------------------------

QueuePlace& QueuePlace::operator=(QueuePlace&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

QueuePlace::~QueuePlace() { leave(); }

// A place never waited on (its task was not started, or its frame was destroyed before it
// finished): neither its place in the line nor a grant it never saw may stay taken.
void QueuePlace::leave() {
  auto state = std::move(state_);
  auto waiter = std::move(waiter_);
  if (state && waiter) state->end_wait(waiter, WaitStatus::cancelled, /*return_grant=*/true);
}

// ---- waiting ---------------------------------------------------------------------------------

QueuePlace FifoSemaphore::join(const asio::any_io_executor& ex, std::size_t units) {
  auto waiter = std::make_shared<SemWaiter>(ex, units);
  if (units == 0 || units > capacity_) {
    // Never grantable: the wait ends as cancelled at once, as an impossible acquire does.
    waiter->status = WaitStatus::cancelled;
    waiter->channel.try_send(asio::error_code{}, true);
    return QueuePlace(state_, std::move(waiter));
  }
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty() && state_->available >= units) {
    state_->available -= units;
    waiter->status = WaitStatus::granted;
    waiter->channel.try_send(asio::error_code{}, true);
  } else {
    state_->queue.push_back(waiter);
  }
  return QueuePlace(state_, std::move(waiter));
}

asio::awaitable<tl::expected<Permit, WaitEnd>> FifoSemaphore::acquire(std::size_t units,
                                                                      WaitOptions options) {
  if (units == 0 || units > capacity_) co_return tl::unexpected(WaitEnd::cancelled);
  if (options.cancel != nullptr && options.cancel->cancelled()) {
    co_return tl::unexpected(WaitEnd::cancelled);
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty() && state_->available >= units) {
      state_->available -= units;
      co_return Permit(state_, units);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  QueuePlace place = join(ex, units);
  co_return co_await wait(std::move(place), options);
}

asio::awaitable<tl::expected<Permit, WaitEnd>> FifoSemaphore::wait(QueuePlace place,
                                                                   WaitOptions options) {
  if (!place.taken() || place.state_ != state_) co_return tl::unexpected(WaitEnd::cancelled);
  // Raised before the wait began: the place is left (and a grant given back) as it is dropped.
  if (options.cancel != nullptr && options.cancel->cancelled()) {
    co_return tl::unexpected(WaitEnd::cancelled);
  }
  const std::size_t units = place.waiter_->units;
  WaiterPtr waiter = place.waiter_;
  auto ex = co_await asio::this_coro::executor;

  std::optional<asio::steady_timer> timer;
  if (options.limit) {
    timer.emplace(ex, *options.limit);
    std::shared_ptr<Permit::State> state = state_;
    WaiterRef ref = waiter;
    timer->async_wait([state, ref](asio::error_code ec) {
      if (!ec) state->end_wait(ref, WaitStatus::timed_out, /*return_grant=*/false);
    });
  }
  std::uint64_t cancel_id = 0;
  if (options.cancel != nullptr) {
    std::shared_ptr<Permit::State> state = state_;
    WaiterRef ref = waiter;
    cancel_id = options.cancel->on_cancel(
        [state, ref] { state->end_wait(ref, WaitStatus::cancelled, false); });
  }

  auto [ec, woke] = co_await waiter->channel.async_receive(
      asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)woke;  // a cancelled receive leaves the status at waiting, handled below
  if (timer) timer->cancel();
  if (options.cancel != nullptr && cancel_id != 0) options.cancel->forget(cancel_id);

  // The runtime cancelled the receive while the wait was still queued: leave the queue.
  state_->end_wait(waiter, WaitStatus::cancelled, /*return_grant=*/false);
  // From here the outcome is this task's: the place no longer gives anything back.
  place.state_.reset();
  place.waiter_.reset();
  WaitStatus status;
  {
    std::lock_guard lock(state_->mu);
    status = waiter->status;
  }
  switch (status) {
    case WaitStatus::granted:
      co_return Permit(state_, units);
    case WaitStatus::timed_out:
      co_return tl::unexpected(WaitEnd::timed_out);
    default:
      co_return tl::unexpected(WaitEnd::cancelled);
  }
}

// ---- AsyncRwLock -----------------------------------------------------------------------------

std::size_t AsyncRwLock::readers() const {
  std::size_t free = sem_.available();
  return free == 0 ? 0 : sem_.capacity() - free;
}

}  // namespace merovane::agent::workspace
