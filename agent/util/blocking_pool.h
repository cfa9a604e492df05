#pragma once
// Blocking work (process-group priority changes, host probes, directory sizes) runs on one small
// process-wide thread pool, so that the runtime's threads keep serving connections. The awaiting
// task resumes on its own executor when the work is done.
//
//   auto work = [dir] { return host::host_probe(dir); };
//   host::HostProbe probe = co_await util::run_blocking(work);
//
// The work is copied; pass a named function object. (g++ 12 may destroy a temporary with a
// non-trivial destructor twice when it lives across a co_await, such as a lambda that captured
// a path or a shared pointer and was written inside the co_await expression.) An exception
// thrown by the work is rethrown in the awaiting task.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::agent::util {

/// The shared pool; created on first use and kept for the life of the process.
asio::thread_pool& blocking_pool();

namespace detail {

template <class R>
struct BlockingResult {
  using type = R;
};
struct Unit {};
template <>
struct BlockingResult<void> {
  using type = Unit;
};

}  // namespace detail

/// Runs a copy of `work` on the blocking pool and completes with its result.
template <class F>
auto run_blocking(const F& work) {
  using R = std::invoke_result_t<F&>;
  using Carried = typename detail::BlockingResult<R>::type;
  auto initiation = [](auto handler, F work) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                 guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      std::optional<Carried> value;
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          value.emplace();
        } else {
          value.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = guard.get_executor();
      asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        if constexpr (std::is_void_v<R>) {
          handler(error);
        } else {
          handler(error, value ? std::move(*value) : R{});
        }
      });
    });
  };
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, F(work));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        std::move(initiation), asio::use_awaitable, F(work));
  }
}

}  // namespace merovane::agent::util
