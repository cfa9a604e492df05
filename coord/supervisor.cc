/*
 * Keeps a worker's link going: mirror_worker runs one session with watch_one, marks the worker
 * down in the live map, asks supervisor_step for the next state and wait, runs the duties that
 * apply and redials after the wait. The SupervisorState is moved through each step, so outage and
 * repair counts can carry over from session to session. Checks for an announced restart read the
 * runtime file on the blocking pool. The loop has no normal exit: it ends on an abort or by an
 * exception.
 */
#include "coord/supervisor.h"

#include <algorithm>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "coord/log_targets.h"
#include "core/log/log.h"
#include "core/state/runtime_state.h"
#include "core/sync/blocking.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kSupervisorTarget = log_targets::kSupervisor;

// Owns copies of its arguments, so the blocking thread does not point into the coroutine's locals.
struct AnnouncedCall {
  core::paths::Paths paths;
  std::string worker;
  bool operator()() const { return announced_now(paths, worker); }
};

}  // namespace

asio::awaitable<void> LinkDuties::check_local_network(const LinkEndReport&) { co_return; }
asio::awaitable<void> LinkDuties::repair_daemon(const LinkEndReport&) { co_return; }
asio::awaitable<void> LinkDuties::report_host_key(const LinkEndReport&) { co_return; }

bool announced_now(const core::paths::Paths& paths, const std::string& worker) {
  const auto state = core::state::load_runtime(paths);
  return core::state::announced_restart(state, worker, core::state::now_ts()).has_value();
}

// Sleeps in slices and looks for an announcement after each: a wait of 25 s with a 10 s poll
// sleeps 10, 10 and 5. A wait no longer than the poll is slept through without reading the file.
asio::awaitable<void> sleep_or_announcement(Clock::duration wait, core::paths::Paths paths,
                                            std::string worker, Timing timing) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + wait;
  asio::steady_timer timer(ex);
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    timer.expires_after(std::min<Clock::duration>(deadline - now, timing.announce_poll));
    co_await timer.async_wait(asio::use_awaitable);
    if (wait > timing.announce_poll) {
      AnnouncedCall call{paths, worker};
      if (co_await core::sync::run_blocking(std::move(call))) co_return;
    }
  }
}

asio::awaitable<void> mirror_worker(std::shared_ptr<const LinkContext> ctx,
                                    std::shared_ptr<RowWatch> rows,
                                    std::shared_ptr<LinkAbort> abort,
                                    std::shared_ptr<LinkDuties> duties) {
  SupervisorState state = SupervisorState::fresh(ctx->timing);
  try {
    for (;;) {
      // Read anew each round, so a changed row takes effect at the next dial.
      const core::config::WorkerEntry row = rows->get();
      const auto started = Clock::now();
      LinkEnd end = co_await watch_one(state.outage, ctx, row, abort);
      // An aborted link leaves here without marking the worker down.
      if (abort && abort->aborted()) co_return;
      // Asked before mark_down, so the answer describes the session that just ended.
      const bool was_up = ctx->map->is_up(row.id);
      ctx->map->mark_down(row.id, end.text, end.kind);
      AnnouncedCall call{ctx->paths, row.id};
      const bool announced = co_await core::sync::run_blocking(std::move(call));
      if (abort && abort->aborted()) co_return;

      const auto now = Clock::now();
      SessionEnd session{now - started, end.kind, was_up, announced, now, end.reached_in};
      SupervisorStep step = supervisor_step(std::move(state), session, ctx->timing);
      state = std::move(step.next);

      LinkEndReport report{row, end, state.outage ? state.outage->attempts : 0,
                           state.repair_attempts, step.repair_budget_spent, state.reach};
      if (duties) {
        co_await duties->check_local_network(report);
        // A refused host key is reported in place of a repair, even when the step asked for one.
        if (end.host_key_refused) {
          co_await duties->report_host_key(report);
        } else if (step.repair) {
          co_await duties->repair_daemon(report);
        }
      }
      MV_DEBUG(kSupervisorTarget, "mirror redial scheduled",
               {{"worker", row.id},
                {"wait_ms", static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(step.wait)
                                    .count())},
                {"announced", announced}});
      co_await sleep_or_announcement(step.wait, ctx->paths, row.id, ctx->timing);
    }
  } catch (const std::system_error& e) {
    // An abort cancels whatever the task waited for; that is its end, not a fault.
    if (abort && abort->aborted()) co_return;
    throw;
  }
}

}  // namespace merovane::coord
