#pragma once
// Work that blocks a thread (system calls that may take long, probes that run programs) goes to
// one process-wide pool, so the runtime's own threads keep serving tasks.
//
//   ProbeCall call{dir};                                  // a named callable, see below
//   std::optional<std::string> id = co_await sync::run_blocking(std::move(call));
//   sync::post_blocking([pgid] { demote(pgid); });   // fire and forget
//
// g++ 12 destroys twice a temporary made with braces or a capturing lambda written inside a
// co_await expression (run_blocking(ProbeCall{dir}), run_blocking([dir] {...})): build the
// callable as a named local first.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::core::sync {

/// The pool's threads.
inline constexpr int kBlockingThreads = 4;

/// The pool; created on first use and kept for the life of the process.
asio::thread_pool& blocking_pool();

/// Runs `fn` on the pool without waiting for it.
void post_blocking(std::function<void()> fn);

namespace detail {

template <class R>
using BlockingResult = std::conditional_t<std::is_void_v<R>, bool, R>;

template <class R>
using BlockingChannel = asio::experimental::concurrent_channel<void(
    asio::error_code, std::exception_ptr, BlockingResult<R>)>;

/// Runs `fn` and sends its result (or its exception) on `channel`.
template <class F, class R = std::invoke_result_t<F>>
void deliver_result(BlockingChannel<R>& channel, F& fn) {
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      channel.try_send(asio::error_code{}, nullptr, true);
    } else {
      channel.try_send(asio::error_code{}, nullptr, fn());
    }
  } catch (...) {
    channel.try_send(asio::error_code{}, std::current_exception(), BlockingResult<R>{});
  }
}

/// Posts `fn` to `pool` and sends its result (or its exception) on `channel`. A plain function,
/// not part of the coroutine: g++ 12 mishandles lambdas with captures that are made inside a
/// coroutine.
template <class F, class R = std::invoke_result_t<F>>
void post_for_result(asio::thread_pool& pool, std::shared_ptr<BlockingChannel<R>> channel, F fn) {
  asio::post(pool, [channel = std::move(channel), fn = std::move(fn)]() mutable {
    deliver_result(*channel, fn);
  });
}

/// The result `channel` carries: returned, or its exception rethrown.
template <class R>
asio::awaitable<R> receive_result(BlockingChannel<R>& channel) {
  auto [ec, error, result] =
      co_await channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(result);
}

}  // namespace detail

/// Runs `fn` on `pool`, which must live as long as the process, and resumes the calling task
/// with its result. An exception thrown by `fn` is rethrown in the calling task. Cancelling the
/// wait leaves `fn` running to its end.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  // The channel belongs to the pool's context, which is never destroyed: the pool thread may
  // drop the last reference to it after the awaiting task has ended and its runtime is gone. The
  // result still resumes the task on the task's own executor.
  auto channel = std::make_shared<detail::BlockingChannel<R>>(pool.get_executor(), 1);
  detail::post_for_result(pool, channel, std::move(fn));
  co_return co_await detail::receive_result<R>(*channel);
}

/// Runs `fn` on the blocking pool (run_on). Only for work that ends quickly: a wait that may
/// last (a held lock, a probe) goes through core/sync/long_wait.h instead, since every job start
/// needs these threads.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  return run_on(blocking_pool(), std::move(fn));
}

}  // namespace merovane::core::sync
