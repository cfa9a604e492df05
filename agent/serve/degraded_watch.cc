/*
 * Polls the job table on a timer and logs a warning whenever the table reports the unkillable
 * group gone.
 */
#include "agent/serve/degraded_watch.h"
#include "agent/serve/log_target.h"

#include <asio/this_coro.hpp>

#include "agent/serve/interval.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {


}  // namespace

// `jobs` is taken by value so that the coroutine's frame shares ownership of the table across each
// wait; the loop has no exit of its own.
asio::awaitable<void> degraded_clear_watch(std::shared_ptr<jobs::JobTable> jobs,
                                           std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    if (jobs->unkillable_gone()) MV_WARN(kTarget, "DEGRADED cleared: the unkillable group is gone");
  }
}

}  // namespace merovane::agent::serve
