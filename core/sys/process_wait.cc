#include "core/sys/process_wait.h"

#include <fcntl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::core::sys {

asio::awaitable<SysResult<int>> async_wait(Child& child, Reap reap) {
  auto ex = co_await asio::this_coro::executor;
  // The descriptor object closes what it holds: it gets a copy, the child keeps its own.
  UniqueFd copy(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!copy) co_return last_error("fcntl F_DUPFD_CLOEXEC", "pidfd");
  asio::posix::stream_descriptor ended(ex);
  asio::error_code ec;
  ended.assign(copy.get(), ec);
  if (ec) co_return tl::unexpected(SysError{"epoll_ctl", "pidfd", ec.value()});
  copy.release();
  for (;;) {
    auto [waited] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) {
      co_return tl::unexpected(SysError{"waitid", std::to_string(child.pid()), ECANCELED});
    }
    auto got = child.try_wait(reap);
    if (!got) co_return tl::unexpected(got.error());
    if (*got) co_return **got;
    // A wake without an end (an error of the watch): look again.
    if (waited) co_return child.wait(reap);
  }
}

}  // namespace merovane::core::sys
