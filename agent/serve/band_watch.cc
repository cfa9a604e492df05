#include "agent/serve/band_watch.h"
#include "agent/serve/log_target.h"

#include <sys/resource.h>

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/sync/notifier.h"
#include "core/sys/process.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Work for the blocking pool as a plain callable, handed over as a named local: g++ 12
// mishandles lambdas with captures made inside a coroutine, and destroys a class-type prvalue
// argument of a coroutine call inside co_await twice.
/// Through the job's process handle: refused once its leader is reaped, when the group id may
/// already be a stranger's.
struct NiceCall {
  std::shared_ptr<core::sys::Child> process;
  int nice;
  bool operator()() const { return process && process->set_group_priority(nice).has_value(); }
};

}  // namespace

asio::awaitable<void> band_step(std::shared_ptr<jobs::JobTable> jobs, BandMemory& memory,
                                bool budget, bool suspend) {
  jobs->background.store(budget);
  jobs->cooling.store(suspend);
  if (suspend != memory.suspend) {
    memory.suspend = suspend;
    const std::size_t n = suspend ? jobs->freeze_all() : jobs->thaw_all();
    if (n > 0) {
      MV_WARN(kTarget, "thermal edge: jobs frozen/thawed",
              {{"suspend", suspend}, {"jobs", std::uint64_t{n}}});
    }
  }
  // A budget change during a freeze waits: the groups are stopped, and the change is acted on at
  // a later state once they run again.
  if (budget == memory.budget || suspend) co_return;
  memory.budget = budget;
  const std::vector<std::shared_ptr<core::sys::Child>> groups = jobs->running_processes();
  if (!groups.empty()) {
    MV_INFO(kTarget, "budget flip: adjusting running jobs' band",
            {{"budget", budget}, {"jobs", std::uint64_t{groups.size()}}});
  }
  const int nice = budget ? 19 : 0;
  for (const auto& process : groups) {
    const pid_t pgid = process ? process->pgid() : 0;
    bool moved = false;
    NiceCall change{process, nice};
    try {
      moved = co_await core::sync::run_blocking(change);
    } catch (const std::exception&) {
      moved = false;
    }
    if (!moved) {
      MV_WARN(kTarget, "band change incomplete",
              {{"pgid", std::int64_t{pgid}}, {"moved", std::uint64_t{0}}, {"failed", std::uint64_t{1}}});
    }
  }
}

asio::awaitable<void> band_watch(presence::PresenceReceiver presence,
                                 std::shared_ptr<jobs::JobTable> jobs) {
  auto ex = co_await asio::this_coro::executor;
  // The sampler publishes from its own thread; the listener only bumps a notifier that this task
  // waits on.
  auto published = std::make_shared<core::sync::Notifier>();
  auto subscription = presence.on_publish([published] { published->notify(); });
  BandMemory memory;
  std::uint64_t seen = presence.version();
  asio::steady_timer timer(ex);
  for (;;) {
    const std::uint64_t wake = published->version();
    const std::uint64_t now = presence.version();
    if (now != seen) {
      seen = now;
      const presence::PresenceState state = presence.get();
      co_await band_step(jobs, memory, state.verdict.demote, state.verdict.freeze);
      continue;
    }
    // A sampler that ended publishes nothing more: its end is noticed at the next look.
    if (!presence.sender_alive()) co_return;
    timer.expires_after(1s);
    co_await (published->wait_change(wake) ||
              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace merovane::agent::serve
