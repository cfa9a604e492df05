#include "agent/serve/job_janitor.h"
#include "agent/serve/log_target.h"

#include <chrono>

#include <asio/this_coro.hpp>

#include "agent/serve/interval.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;

// The janitor's keep count and lifetimes: the 50 newest delivered verdicts for at most an hour,
// undelivered ones for a day.
constexpr std::size_t kKeepDelivered = 50;
constexpr std::uint64_t kDeliveredLifeS = 3600;
constexpr std::uint64_t kUndeliveredLifeS = 86400;

// Work for the blocking pool as a plain callable, handed over as a named local: g++ 12
// mishandles lambdas with captures made inside a coroutine, and destroys a class-type prvalue
// argument of a coroutine call inside co_await twice.
struct SweepCall {
  std::shared_ptr<jobs::JobTable> jobs;
  std::size_t operator()() const {
    return jobs->sweep_finished(kKeepDelivered, kDeliveredLifeS, kUndeliveredLifeS);
  }
};

}  // namespace

asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, 600s);
  for (;;) {
    co_await interval.tick();
    std::size_t pruned = 0;
    SweepCall sweep{jobs};
    try {
      pruned = co_await core::sync::run_blocking(sweep);
    } catch (const std::exception&) {
      continue;  // a failed sweep is tried again at the next tick
    }
    if (pruned > 0) {
      MV_INFO(kTarget, "job janitor swept finished jobs", {{"pruned", std::uint64_t{pruned}}});
    }
  }
}

}  // namespace merovane::agent::serve
