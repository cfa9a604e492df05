#include "agent/serve/pool_queue.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <limits>

#include "agent/serve/serve.h"
#include "agent/serve/workspace_tasks.h"
#include "proto/control/control.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {

std::atomic<std::uint64_t> queue_tokens{1};

/// Takes the record of `job_id` out of `records` when the submission `token` made it; the
/// caller drops it after the lock.
template <class Entry>
std::optional<Entry> take_own(std::mutex& mu, std::map<std::string, Entry>& records,
                              const std::string& job_id, std::uint64_t token) {
  std::optional<Entry> taken;
  std::lock_guard lock(mu);
  auto it = records.find(job_id);
  if (it == records.end() || it->second.token != token) return taken;
  taken.emplace(std::move(it->second));
  records.erase(it);
  return taken;
}

std::optional<WaitingEntry> take_waiting(ConnectionRegistry& registry, const std::string& job_id,
                                         std::uint64_t token) {
  return take_own(registry.waiting_mu, registry.waiting, job_id, token);
}

std::optional<ParkedEntry> take_parked_of(ConnectionRegistry& registry, const std::string& job_id,
                                          std::uint64_t token) {
  return take_own(registry.parked_mu, registry.parked, job_id, token);
}

}  // namespace

RunningEntryGuard::~RunningEntryGuard() {
  if (!registry_) return;
  std::lock_guard lock(registry_->running_mu);
  auto it = registry_->running.find(repo_);
  if (it != registry_->running.end() && it->second.job_id == job_id_) registry_->running.erase(it);
}

RunningEntryGuard hold_running(std::shared_ptr<ConnectionRegistry> registry,
                               const std::string& repo, const std::string& job_id,
                               const std::optional<std::string>& air_id) {
  {
    std::lock_guard lock(registry->running_mu);
    registry->running.insert_or_assign(repo, RunningEntry{job_id, air_id, now_ms()});
  }
  return RunningEntryGuard(std::move(registry), repo, job_id);
}

jobs::PoolLease reservation_of(workspace::JobClaim claim, RunningEntryGuard guard) {
  struct Held {
    workspace::JobClaim claim;
    std::optional<RunningEntryGuard> guard;
  };
  auto held = std::make_shared<Held>(Held{std::move(claim), std::move(guard)});
  return jobs::PoolLease([held] {
    held->claim.lease.release();
    held->claim.permit.release();
    held->claim.slot.release();
    held->guard.reset();
  });
}

std::uint32_t queue_position(ConnectionRegistry& registry, const std::string& repo) {
  std::uint64_t n = 1;
  std::lock_guard lock(registry.waiting_mu);
  for (const auto& [id, e] : registry.waiting) {
    if (e.repo == repo) ++n;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

std::uint64_t next_queue_token() { return queue_tokens.fetch_add(1); }

void withdraw_queued(ConnectionRegistry& registry, const std::string& job_id, std::uint64_t token) {
  // Each record is dropped as its optional leaves scope, after the lock that guarded it.
  (void)take_waiting(registry, job_id, token);
  (void)take_parked_of(registry, job_id, token);
}

std::optional<jobs::PoolLease> take_parked(ConnectionRegistry& registry, const std::string& job_id,
                                           const std::string& repo, const std::string& requester) {
  std::optional<ParkedEntry> taken;
  {
    std::lock_guard lock(registry.parked_mu);
    auto it = registry.parked.find(job_id);
    if (it == registry.parked.end()) return std::nullopt;
    taken.emplace(std::move(it->second));
    registry.parked.erase(it);
  }
  // A reservation is for the pool and the client it was parked for; another request of the
  // same id must claim its own (what was parked is given back here).
  if (taken->repo != repo || taken->requester != requester) return std::nullopt;
  return std::move(taken->reservation);
}

asio::awaitable<void> queued_job_waiter(QueuedJob job) {
  auto claim = co_await workspace::wait_claim_job(*job.manager, job.repo, job.cancel.get());
  if (!claim) {
    // Usually gone already; a record of a newer submission of the id is not this waiter's.
    (void)take_waiting(*job.registry, job.job_id, job.token);
    co_return;
  }
  std::optional<WaitingEntry> record = take_waiting(*job.registry, job.job_id, job.token);
  if (!record) co_return;  // withdrawn just now: the claim goes back as it is dropped
  {
    // The waiting map is no longer held here: the heartbeat takes running, then waiting.
    std::lock_guard lock(job.registry->parked_mu);
    RunningEntryGuard guard = hold_running(job.registry, job.repo, job.job_id, job.air_id);
    ParkedEntry parked;
    parked.repo = job.repo;
    parked.requester = record->client;
    parked.token = job.token;
    parked.reservation = reservation_of(std::move(*claim), std::move(guard));
    job.registry->parked.insert_or_assign(job.job_id, std::move(parked));
  }
  record.reset();
  proto::control::JobDequeued dequeued;
  dequeued.job_id = job.job_id;
  proto::control::Control message = std::move(dequeued);
  auto sent = co_await job.mux.send_control(std::move(message));
  if (!sent) {
    (void)take_parked_of(*job.registry, job.job_id, job.token);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(job.park);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)take_parked_of(*job.registry, job.job_id, job.token);
}

std::chrono::milliseconds park_from_env() {
  return core::test_override_ms(core::test_env::kWsParkMs, std::chrono::seconds(30));
}

}  // namespace merovane::agent::serve
