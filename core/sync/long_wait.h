#pragma once
// Waits that may last: a lock someone else holds (a job can flock any lock file of the home), a
// requirement check that runs a program up to its limit, a workspace task's git runs. One rule
// for all of them:
//  - each is bounded: a lock by fs::lock_wait_bound(), a check by its own limit;
//  - none holds a thread of the blocking pool, which every job start needs: a lock is retried on
//    a timer and holds no thread while it waits; every other wait runs on a thread of its own,
//    made when its turn comes and gone when it ends, so a wait never queues for a thread;
//  - turns are counted by who asked: a member runs at most kWaitsPerRequester waits at once; the
//    owner's key, whatever air or client id each of its connections names, runs at most
//    kOwnerWaits in all and kWaitsPerRequester per id. More wait for their turn without holding
//    any thread. So no member's and no owner's waits, however many, delay another member's
//    check: a member with none running gets a turn at once (short of kMaxWaits in all).
//
//   sys::SysResult<fs::FileLock> lock = co_await sync::lock_within(path, fs::lock_wait_bound());
//   CheckCall call{entries, context};                       // a named callable, as for run_on
//   std::optional<std::string> note =
//       co_await sync::run_waiting(peer.requester_key(), std::move(call));

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/fs/file_lock.h"
#include "core/sync/blocking.h"
#include "core/sync/requester.h"
#include "core/sync/stop_signal.h"

namespace merovane::core::sync {

/// The waits one requester (a member, or one of the owner's air or client ids) runs at once; the
/// rest wait for their turn.
inline constexpr int kWaitsPerRequester = 2;
/// The waits of every connection that runs the owner's key, together: one client can open as
/// many connections under as many ids as it likes, and none of that may crowd out a member.
inline constexpr int kOwnerWaits = 16;
/// All waits at once: a ceiling against running out of threads, far above what members and the
/// owner reach (each member's gate is a key line the owner wrote).
inline constexpr int kMaxWaits = 256;

/// The exclusive lock on `path`, tried at once and then again on a timer until `bound` has
/// passed; no thread is held meanwhile. Errors as FileLock::acquire gives them: an unusable lock
/// file at once, a lock still held at the bound with FileLock::gave_up's text. Each try opens a
/// local file without waiting, and the holder is looked up at the bound only (fs::LockWait):
/// fit for an event loop.
asio::awaitable<sys::SysResult<fs::FileLock>> lock_within(std::filesystem::path path,
                                                          std::chrono::milliseconds bound);

/// A requester's turn to run a wait; when this object goes, the turn passes to the first task
/// in line that may then run.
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

/// A turn for `requester`: at once while its share and the owner's (for an air or client id)
/// have room, else once a turn ends that makes room, first come first served among those that
/// may then run. A task that is cancelled while it waits for its turn leaves the line.
asio::awaitable<WaitTurn> take_wait_turn(Requester requester);

/// The same for a requester that may go away meanwhile: none, and out of the line, once `gone`
/// is set (a turn granted at that moment passes on at once). A null `gone` never goes.
asio::awaitable<std::optional<WaitTurn>> take_wait_turn_unless(Requester requester,
                                                               std::shared_ptr<StopSignal> gone);

namespace detail {

/// The context of the channels that carry waits' results: a result completes the awaiting task
/// through it, so it runs (one thread that only hands results on, never a wait), and it is never
/// destroyed, since a wait's thread may drop the last reference after the awaiting task and its
/// runtime are gone.
asio::thread_pool& wait_results_pool();

/// Runs `fn` on a thread of its own and sends its result on `channel`; `turn` ends as soon as
/// `fn` returns, before the result is sent. Throws std::system_error, as std::thread does, when
/// no thread can be made (the turn then ends at once). A plain function: g++ 12 mishandles
/// lambdas with captures made inside a coroutine.
template <class F, class R = std::invoke_result_t<F>>
void start_wait_thread(WaitTurn turn, std::shared_ptr<BlockingChannel<R>> channel, F fn) {
  std::thread([turn = std::optional<WaitTurn>(std::move(turn)), channel = std::move(channel),
               fn = std::move(fn)]() mutable {
    auto in_turn = [&turn, &fn]() -> R {
      struct EndTurn {
        std::optional<WaitTurn>& turn;
        ~EndTurn() { turn.reset(); }
      } end{turn};
      return fn();
    };
    deliver_result(*channel, in_turn);
  }).detach();
}

}  // namespace detail

/// Runs `fn`, a wait that may last, in `requester`'s turn on a thread of its own, and resumes
/// the calling task with its result (as run_on does). Cancelling the call while `fn` runs
/// leaves `fn` running to its end, in its turn.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_waiting(Requester requester, F fn) {
  using R = std::invoke_result_t<F>;
  WaitTurn turn = co_await take_wait_turn(std::move(requester));
  auto channel = std::make_shared<detail::BlockingChannel<R>>(
      detail::wait_results_pool().get_executor(), 1);
  detail::start_wait_thread(std::move(turn), channel, std::move(fn));
  co_return co_await detail::receive_result<R>(*channel);
}

/// As run_waiting, for a requester that may go away meanwhile (its connection closes): once
/// `gone` is set a wait still in line leaves it, so it holds no place in the requester's or
/// the owner's turns. None when `gone` was set before the turn came. `fn` must end promptly
/// itself once `gone` is set (its programs watch `gone->fd()`): its turn ends when it returns.
/// A null `gone` never goes.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_waiting_unless(
    Requester requester, std::shared_ptr<StopSignal> gone, F fn) {
  using R = std::invoke_result_t<F>;
  std::optional<WaitTurn> turn = co_await take_wait_turn_unless(std::move(requester), gone);
  if (!turn) co_return std::nullopt;
  auto channel = std::make_shared<detail::BlockingChannel<R>>(
      detail::wait_results_pool().get_executor(), 1);
  detail::start_wait_thread(std::move(*turn), channel, std::move(fn));
  co_return co_await detail::receive_result<R>(*channel);
}

}  // namespace merovane::core::sync
