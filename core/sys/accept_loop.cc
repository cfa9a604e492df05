#include "core/sys/accept_loop.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log/log.h"
#include "core/sys/error.h"

namespace merovane::core::sys {

std::optional<std::uint64_t> FailureLog::failed(std::chrono::steady_clock::time_point now) {
  ++unlogged_;
  if (last_line_ && now - *last_line_ < period_) return std::nullopt;
  last_line_ = now;
  return std::exchange(unlogged_, 0);
}

asio::awaitable<std::string> accept_loop(UniqueFd listener, AcceptOptions options,
                                         OnAccepted on_accepted) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watched(ex);
  asio::error_code ec;
  watched.assign(listener.get(), ec);
  if (ec) co_return ec.message();
  (void)listener.release();
  // A connection another process took between the wake and the accept must not block the loop.
  watched.native_non_blocking(true, ec);
  if (ec) co_return ec.message();
  const auto pause = std::max(options.retry_pause, std::chrono::milliseconds(1));
  FailureLog failures(options.log_period);
  asio::steady_timer timer(ex);
  while (true) {
    auto [wait_ec] = co_await watched.async_wait(
        asio::posix::descriptor_base::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (wait_ec == asio::error::operation_aborted) co_return std::string();
    std::string failure;
    if (wait_ec) {
      failure = wait_ec.message();
    } else {
      // accept4 hands the descriptor out close-on-exec from the start: a child spawned at the
      // same moment never inherits a client's connection.
      std::unique_lock<std::mutex> handing;
      if (options.handover) handing = std::unique_lock<std::mutex>(*options.handover);
      const int fd =
          ::accept4(watched.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      const int err = errno;
      if (fd >= 0) {
        on_accepted(UniqueFd(fd));
        continue;
      }
      if (handing) handing.unlock();
      // A listener shut for reading takes no more connections and stays readable: the loop
      // is over, as when its wait is cancelled.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd p{watched.native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0) co_return std::string();
      }
      // Nothing to take after all (another taker, a signal, a client that gave up): no fault.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      failure = errno_text(err);
    }
    if (auto count = failures.failed(std::chrono::steady_clock::now())) {
      MV_WARN(options.log_target, "accept failed", {{"error", failure}, {"count", *count}});
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace merovane::core::sys
