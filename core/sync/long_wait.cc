#include "core/sync/long_wait.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::core::sync {
namespace {

// A second argument: Asio 1.22 cannot instantiate a channel of void(error_code) alone.
using TurnWake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

/// One task in a requester's line.
struct TurnWaiter {
  explicit TurnWaiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  TurnWake wake;
  bool granted = false;  ///< under the queue's mutex
};

}  // namespace

struct WaitTurn::Queue {
  struct Line {
    int running = 0;
    std::deque<std::shared_ptr<TurnWaiter>> waiting;
  };
  std::mutex mu;
  std::map<Requester, Line> lines;

  /// A turn of `requester` ends: it passes to the first in line, or is given back.
  void release(const Requester& requester) {
    std::lock_guard lock(mu);
    release_locked(requester);
  }
  void release_locked(const Requester& requester) {
    auto it = lines.find(requester);
    if (it == lines.end()) return;
    Line& line = it->second;
    if (!line.waiting.empty()) {
      std::shared_ptr<TurnWaiter> next = std::move(line.waiting.front());
      line.waiting.pop_front();
      next->granted = true;
      next->wake.try_send(asio::error_code{}, true);
      return;
    }
    if (--line.running <= 0) lines.erase(it);
  }
};

namespace {

std::shared_ptr<WaitTurn::Queue> turn_queue() {
  // Never destroyed: turns may end on pool threads while the process exits.
  static auto* queue = new std::shared_ptr<WaitTurn::Queue>(std::make_shared<WaitTurn::Queue>());
  return *queue;
}

/// Leaves the line when the waiting task ends without its turn (cancelled, or its runtime
/// gone); a turn handed to it meanwhile passes on.
struct LeaveLine {
  WaitTurn::Queue& queue;
  const Requester& requester;
  std::shared_ptr<TurnWaiter> waiter;
  bool taken = false;
  ~LeaveLine() {
    if (taken) return;
    std::lock_guard lock(queue.mu);
    if (waiter->granted) {
      queue.release_locked(requester);
      return;
    }
    auto it = queue.lines.find(requester);
    if (it == queue.lines.end()) return;
    auto& waiting = it->second.waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), waiter), waiting.end());
  }
};

}  // namespace

WaitTurn::~WaitTurn() {
  if (queue_) queue_->release(requester_);
}

asio::thread_pool& waiting_pool() {
  // Never destroyed, as the blocking pool: run_on's channels belong to its context.
  static auto* pool = new asio::thread_pool(kWaitingThreads);
  return *pool;
}

asio::awaitable<WaitTurn> take_wait_turn(Requester requester) {
  std::shared_ptr<WaitTurn::Queue> queue = turn_queue();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<TurnWaiter> waiter;
  {
    std::lock_guard lock(queue->mu);
    WaitTurn::Queue::Line& line = queue->lines[requester];
    if (line.running < kWaitsPerRequester) {
      ++line.running;
      co_return WaitTurn(std::move(queue), std::move(requester));
    }
    waiter = std::make_shared<TurnWaiter>(ex);
    line.waiting.push_back(waiter);
  }
  LeaveLine leave{*queue, requester, waiter};
  // A cancelled wait throws, and the guard takes the waiter out of the line.
  (void)co_await waiter->wake.async_receive(asio::use_awaitable);
  leave.taken = true;
  co_return WaitTurn(std::move(queue), std::move(requester));
}

asio::awaitable<sys::SysResult<fs::FileLock>> lock_within(std::filesystem::path path,
                                                          std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  fs::LockWait wait(std::move(path), bound);
  for (;;) {
    std::optional<sys::SysResult<fs::FileLock>> done = wait.attempt();
    if (done) co_return std::move(*done);
    timer.expires_after(wait.pause());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace merovane::core::sync
