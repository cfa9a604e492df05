/*
 * Stops released jobs that have no watcher once a grace period is over. Jobs are filtered when the
 * watches start, and each one left gets a detached coroutine that sleeps, checks the job again,
 * records the audit entry and then stops it. Nothing here cancels a sleeping watch: a new watcher
 * or a detach request takes effect through the checks after the sleep.
 */
#include "agent/serve/orphan_watch.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/host/number_text.h"
#include "core/log/log.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {

constexpr std::uint64_t kOrphanStopGraceMs = 10000;
/// Longer graces than this (about 35 years) wait this long: the clock cannot hold more.
constexpr std::uint64_t kLongestGraceMs = 1ull << 40;

// A suspended or cancelling job has not finished, so it counts as running too.
bool running_word(jobs::JobState s) {
  return s == jobs::JobState::running || s == jobs::JobState::suspended ||
         s == jobs::JobState::cancelling;
}

// Everything is taken by value: the coroutine outlives the call that spawned it, and a reference
// parameter could dangle during the sleep.
asio::awaitable<void> orphan_watch(std::shared_ptr<jobs::JobEntry> entry,
                                   std::shared_ptr<jobs::JobTable> table, AuditLog audit,
                                   std::string client_id, std::uint64_t grace_ms) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // The cap of 2^40 ms is about 1.1e18 ns, which a signed 64-bit nanosecond count (up to about
  // 9.2e18) can hold.
  timer.expires_after(std::chrono::milliseconds(std::min(grace_ms, kLongestGraceMs)));
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (entry->watchers.load() != 0) co_return;
  if (entry->detached_by_request.load(std::memory_order_acquire)) co_return;
  if (!running_word(entry->state())) co_return;
  co_await record_audit(audit, "orphan", client_id, entry->job_id, "no watcher after grace");
  // The job watched, whatever the id names by now.
  table->stop_job(entry, SIGTERM, kOrphanStopGraceMs);
}

}  // namespace

// The text "0" parses, so it means no grace at all rather than the default.
std::uint64_t orphan_grace_ms(const std::optional<std::string_view>& text) {
  if (!text) return kDefaultOrphanGraceMs;
  return host::parse_decimal<std::uint64_t>(*text).value_or(kDefaultOrphanGraceMs);
}

std::uint64_t orphan_grace_ms_from_env() {
  return orphan_grace_ms(core::test_override_text(core::test_env::kOrphanGraceMs));
}

// How the job was submitted is tested only here; the other two conditions are tested again after
// the grace.
bool orphan_candidate(const jobs::JobEntry& entry) {
  if (entry.submitted_detached) return false;
  if (entry.detached_by_request.load(std::memory_order_acquire)) return false;
  return running_word(entry.state());
}

void start_orphan_watches(const asio::any_io_executor& ex,
                          const std::vector<std::shared_ptr<jobs::JobEntry>>& released,
                          std::shared_ptr<jobs::JobTable> table, const AuditLog& audit,
                          const std::string& client_id, std::uint64_t grace_ms) {
  for (const auto& entry : released) {
    if (!orphan_candidate(*entry)) continue;
    asio::co_spawn(ex, orphan_watch(entry, table, audit, client_id, grace_ms),
                   core::telemetry::log_panics());
  }
}

}  // namespace merovane::agent::serve
