#pragma once
// Waits that may last: a lock someone else holds (a job can flock any lock file of the home), a
// requirement check that runs a program up to its limit. One rule for all of them:
//  - each is bounded: a lock by fs::lock_wait_bound(), a check by its own limit;
//  - none holds a thread of the blocking pool, which every job start needs: a lock is retried on
//    a timer and holds no thread while it waits; other waits run on a pool of their own;
//  - one requester (a member, a client) runs at most kWaitsPerRequester of them at once; more
//    wait for their turn without holding any thread, so no requester's checks delay another's.
//
//   sys::SysResult<fs::FileLock> lock = co_await sync::lock_within(path, fs::lock_wait_bound());
//   CheckCall call{entries, context};                       // a named callable, as for run_on
//   std::optional<std::string> note =
//       co_await sync::run_waiting(peer.requester_key(), std::move(call));

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/fs/file_lock.h"
#include "core/sync/blocking.h"
#include "core/sync/requester.h"

namespace merovane::core::sync {

/// The threads of the waiting pool: requesters whose waits run at the same time, at most.
inline constexpr int kWaitingThreads = 16;
/// The waits one requester runs at once; the rest wait for their turn.
inline constexpr int kWaitsPerRequester = 2;

/// The exclusive lock on `path`, tried at once and then again on a timer until `bound` has
/// passed; no thread is held meanwhile. Errors as FileLock::acquire gives them: an unusable lock
/// file at once, a lock still held at the bound with FileLock::gave_up's text. Each try opens a
/// local file without waiting, and the holder is looked up at the bound only (fs::LockWait):
/// fit for an event loop.
asio::awaitable<sys::SysResult<fs::FileLock>> lock_within(std::filesystem::path path,
                                                          std::chrono::milliseconds bound);

/// The pool of waits that may last; created on first use and kept for the life of the process.
asio::thread_pool& waiting_pool();

/// A requester's turn to run a wait; the next waiting one of the same requester gets it when
/// this object goes.
class WaitTurn {
 public:
  struct Queue;
  WaitTurn(std::shared_ptr<Queue> queue, Requester requester)
      : queue_(std::move(queue)), requester_(std::move(requester)) {}
  WaitTurn(WaitTurn&& other) noexcept = default;
  WaitTurn& operator=(WaitTurn&&) = delete;
  ~WaitTurn();

 private:
  std::shared_ptr<Queue> queue_;
  Requester requester_;
};

/// A turn for `requester`: at once while it runs fewer than kWaitsPerRequester waits, else once
/// one of its own ends, first come first served. A task that is cancelled while it waits for
/// its turn leaves the line.
asio::awaitable<WaitTurn> take_wait_turn(Requester requester);

/// Runs `fn`, a wait that may last, on the waiting pool in `requester`'s turn, and resumes the
/// calling task with its result (see run_on).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_waiting(Requester requester, F fn) {
  WaitTurn turn = co_await take_wait_turn(std::move(requester));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    co_await run_on(waiting_pool(), std::move(fn));
  } else {
    co_return co_await run_on(waiting_pool(), std::move(fn));
  }
}

}  // namespace merovane::core::sync
