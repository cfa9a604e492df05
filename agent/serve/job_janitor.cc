#include "agent/serve/job_janitor.h"
#include "agent/serve/log_target.h"

#include <algorithm>
#include <chrono>

#include <asio/this_coro.hpp>

#include "agent/serve/interval.h"
#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/sync/blocking.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;

// Work for the blocking pool as a plain callable, handed over as a named local: g++ 12
// mishandles lambdas with captures made inside a coroutine, and destroys a class-type prvalue
// argument of a coroutine call inside co_await twice.
struct SweepCall {
  std::shared_ptr<jobs::JobTable> jobs;
  JanitorSettings settings;
  std::size_t operator()() const {
    return jobs->sweep_finished(settings.keep_delivered, settings.delivered_life_s,
                                settings.undelivered_life_s, core::state::now_ms(),
                                settings.stray_life_s);
  }
};

}  // namespace

JanitorSettings janitor_settings_from_env() {
  JanitorSettings s;
  // Shorter than this and the sweeps alone would keep a thread of the blocking pool busy.
  constexpr std::chrono::milliseconds kShortestPeriod{100};
  s.period = std::max(core::test_override_ms(core::test_env::kJanitorPeriodMs, s.period),
                      kShortestPeriod);
  s.delivered_life_s = core::test_override_number(core::test_env::kJanitorDeliveredLifeS)
                           .value_or(s.delivered_life_s);
  return s;
}

asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs, JanitorSettings settings,
                                  std::shared_ptr<core::sync::Notifier> swept) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, settings.period);
  for (;;) {
    co_await interval.tick();
    std::size_t pruned = 0;
    SweepCall sweep{jobs, settings};
    try {
      pruned = co_await core::sync::run_blocking(sweep);
    } catch (const std::exception&) {
      continue;  // a failed sweep is tried again at the next tick
    }
    if (pruned > 0) {
      MV_INFO(kTarget, "job janitor swept finished jobs", {{"pruned", std::uint64_t{pruned}}});
      if (swept) swept->notify();
    }
  }
}

}  // namespace merovane::agent::serve
