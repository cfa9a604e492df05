/*
 * Runs the seal pass in a loop, handing each one to the blocking pool and logging its result. A
 * pass that returns an error and one that throws end up in the same `SealOutcome`, so both are
 * logged as one warning and the loop goes on.
 */
#include "coord/daily_seal.h"

#include <exception>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "coord/log_targets.h"
#include "core/sync/blocking.h"
#include "core/log/log.h"
#include "core/report/seal.h"
#include "core/state/clock.h"

namespace merovane::coord {

namespace {

constexpr std::string_view kSealTarget = log_targets::kRoot;

using SealOutcome = tl::expected<std::vector<std::string>, std::string>;

// One pass on the blocking pool; a named callable built before the co_await.
struct SealPass {
  core::paths::Paths paths;
  std::uint64_t now = 0;
  std::uint64_t days_back = 0;
  SealOutcome operator()() const { return core::report::seal_missing_days(paths, now, days_back); }
};

}  // namespace

asio::awaitable<void> daily_seal(core::paths::Paths paths, DailySealOptions options) {
  // An empty clock would throw when called, so the default is filled in before the first pass.
  if (!options.now) options.now = core::state::now_ts;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t done = 0; !options.rounds || done < *options.rounds; ++done) {
    // The wait stands at the top, so the first pass runs at once and a failed pass waits too
    // before the next. With `rounds` = 3 there are three passes and two waits.
    if (done > 0) {
      timer.expires_after(options.period);
      co_await timer.async_wait(asio::use_awaitable);
    }
    SealPass pass{paths, options.now(), options.days_back};
    SealOutcome sealed;
    try {
      sealed = co_await core::sync::run_blocking(std::move(pass));
    } catch (const std::exception& e) {
      // The seal is retried every hour for the life of the process: no pass may end it.
      sealed = tl::unexpected(std::string(e.what()));
    }
    if (!sealed) {
      MV_WARN(kSealTarget,
              "daily report not written to daily.jsonl - tried again within the hour",
              {{"error", sealed.error()}});
      continue;
    }
    for (const std::string& day : *sealed) {
      MV_INFO(kSealTarget, "daily verdict sealed", {{"day", day}});
    }
  }
}

}  // namespace merovane::coord
