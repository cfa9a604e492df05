#include "core/sync/long_wait.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/fs/held_dir.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::sync {
namespace {

// A second argument: Asio 1.22 cannot instantiate a channel of void(error_code) alone.
using TurnWake = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

/// One task in line.
struct TurnWaiter {
  TurnWaiter(const asio::any_io_executor& ex, Requester who)
      : wake(ex, 1), requester(std::move(who)) {}
  TurnWake wake;
  Requester requester;
  bool granted = false;  ///< under the queue's mutex
};

bool of_owner(const Requester& requester) { return requester.kind != Requester::Kind::member; }

}  // namespace

/// The turns running, and one line of every task waiting for one, in the order they came.
struct WaitTurn::Queue {
  std::mutex mu;
  std::map<Requester, int> running;  ///< per requester, only those with some
  int owner_running = 0;
  int all_running = 0;
  std::deque<std::shared_ptr<TurnWaiter>> line;

  bool may_run_locked(const Requester& requester) const {
    if (all_running >= kMaxWaits) return false;
    if (of_owner(requester) && owner_running >= kOwnerWaits) return false;
    auto it = running.find(requester);
    return it == running.end() || it->second < kWaitsPerRequester;
  }
  void start_locked(const Requester& requester) {
    ++running[requester];
    ++all_running;
    if (of_owner(requester)) ++owner_running;
  }

  /// A turn of `requester` ends: every task in line that may run now gets its turn, in order.
  /// One whose own share is full does not hold up those behind it.
  void release(const Requester& requester) {
    std::lock_guard lock(mu);
    release_locked(requester);
  }
  void release_locked(const Requester& requester) {
    auto it = running.find(requester);
    if (it == running.end()) return;
    if (--it->second <= 0) running.erase(it);
    --all_running;
    if (of_owner(requester)) --owner_running;
    for (auto at = line.begin(); at != line.end() && all_running < kMaxWaits;) {
      const std::shared_ptr<TurnWaiter>& next = *at;
      if (!may_run_locked(next->requester)) {
        ++at;
        continue;
      }
      start_locked(next->requester);
      next->granted = true;
      next->wake.try_send(asio::error_code{}, true);
      at = line.erase(at);
    }
  }
};

namespace {

std::shared_ptr<WaitTurn::Queue> turn_queue() {
  // Never destroyed: turns may end on wait threads while the process exits.
  static auto* queue = new std::shared_ptr<WaitTurn::Queue>(std::make_shared<WaitTurn::Queue>());
  return *queue;
}

/// Leaves the line when the waiting task ends without its turn (cancelled, or its runtime
/// gone); a turn handed to it meanwhile passes on.
struct LeaveLine {
  WaitTurn::Queue& queue;
  std::shared_ptr<TurnWaiter> waiter;
  bool taken = false;
  ~LeaveLine() {
    if (taken) return;
    std::lock_guard lock(queue.mu);
    if (waiter->granted) {
      queue.release_locked(waiter->requester);
      return;
    }
    auto& line = queue.line;
    line.erase(std::remove(line.begin(), line.end(), waiter), line.end());
  }
};

bool went_away(const std::shared_ptr<StopSignal>& gone) { return gone && gone->stopped(); }

/// The listener that wakes a task in line when its requester goes away. A plain function: g++ 12
/// mishandles lambdas with captures made inside a coroutine.
std::function<void()> wake_when_gone(std::shared_ptr<TurnWaiter> waiter) {
  return [waiter = std::move(waiter)] { waiter->wake.try_send(asio::error_code{}, false); };
}

}  // namespace

WaitTurn::~WaitTurn() {
  if (queue_) queue_->release(requester_);
}

namespace detail {

asio::thread_pool& wait_results_pool() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

}  // namespace detail

asio::awaitable<WaitTurn> take_wait_turn(Requester requester) {
  std::optional<WaitTurn> turn = co_await take_wait_turn_unless(std::move(requester), nullptr);
  co_return std::move(*turn);
}

asio::awaitable<std::optional<WaitTurn>> take_wait_turn_unless(Requester requester,
                                                               std::shared_ptr<StopSignal> gone) {
  std::shared_ptr<WaitTurn::Queue> queue = turn_queue();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (went_away(gone)) co_return std::nullopt;
  std::shared_ptr<TurnWaiter> waiter;
  {
    std::lock_guard lock(queue->mu);
    // Whoever may run now overtakes nobody: a task in line is one that may not.
    if (queue->may_run_locked(requester)) {
      queue->start_locked(requester);
      co_return WaitTurn(std::move(queue), std::move(requester));
    }
    waiter = std::make_shared<TurnWaiter>(ex, requester);
    queue->line.push_back(waiter);
  }
  // A cancelled wait throws, and the guard takes the waiter out of the line.
  LeaveLine leave{*queue, waiter};
  // Subscribed before the second look, so a requester that goes in between is not missed.
  core::sync::Subscription on_gone;
  if (gone) on_gone = gone->notifier().on_notify(wake_when_gone(waiter));
  if (went_away(gone)) co_return std::nullopt;
  (void)co_await waiter->wake.async_receive(asio::use_awaitable);
  // Woken by its turn or by its requester's going; gone, the guard passes a granted turn on.
  if (went_away(gone)) co_return std::nullopt;
  leave.taken = true;
  co_return WaitTurn(std::move(queue), std::move(requester));
}

asio::awaitable<sys::SysResult<fs::FileLock>> lock_within(std::filesystem::path path,
                                                          std::chrono::milliseconds bound) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The lock file's folder (the run folder, which a job can replace) is held for the wait
  // without following a link: a link there is the error of the wait, never a lock in its
  // target. A missing folder is made by the first try, as for any lock file.
  sys::UniqueFd folder(
      ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder && (errno == ELOOP || errno == ENOTDIR)) {
    co_return tl::unexpected(fs::subdir_open_error(path.parent_path(), errno));
  }
  fs::LockWait wait = folder ? fs::LockWait(fs::FileAt{folder.get(), path.filename(), path}, bound)
                             : fs::LockWait(std::move(path), bound);
  for (;;) {
    std::optional<sys::SysResult<fs::FileLock>> done = wait.attempt();
    if (done) co_return std::move(*done);
    timer.expires_after(wait.pause());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace merovane::core::sync
