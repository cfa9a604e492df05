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

}  // namespace

RunningEntryGuard::~RunningEntryGuard() {
  if (registry_) registry_->release_running(repo_, job_id_);
}

RunningEntryGuard hold_running(std::shared_ptr<ConnectionRegistry> registry,
                               const std::string& repo, const std::string& job_id,
                               const std::optional<std::string>& air_id,
                               const std::optional<std::string>& member) {
  registry->put_running(repo, RunningEntry{job_id, air_id, now_ms(), member});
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

std::uint64_t next_queue_token() { return queue_tokens.fetch_add(1); }

std::optional<jobs::PoolLease> take_parked(ConnectionRegistry& registry, const std::string& job_id,
                                           const std::string& repo, const std::string& requester,
                                           const OwnerRule& may_touch) {
  std::optional<ParkedEntry> taken = registry.take_parked_owned(job_id, may_touch);
  if (!taken) return std::nullopt;
  // A reservation is for the pool and the client it was parked for; another request of the
  // same id must claim its own (what was parked is given back here).
  if (taken->repo != repo || taken->requester != requester) return std::nullopt;
  return std::move(taken->reservation);
}

asio::awaitable<void> queued_job_waiter(QueuedJob job) {
  workspace::QueuePlace place = std::move(job.slot_place);
  auto claim = co_await workspace::wait_claim_job(*job.manager, job.repo, job.cancel.get(),
                                                  std::move(place));
  if (!claim) {
    // Usually gone already; a record of a newer submission of the id is not this waiter's.
    (void)job.registry->take_waiting(job.job_id, job.token);
    co_return;
  }
  // The record becomes the reservation in one step: a submission of the id in between finds
  // one or the other, with its owner.
  RunningEntryGuard guard = hold_running(job.registry, job.repo, job.job_id, job.air_id, job.member);
  ParkedEntry parked;
  parked.repo = job.repo;
  parked.reservation = reservation_of(std::move(*claim), std::move(guard));
  // Withdrawn just now: the claim and the running entry go back as `parked` is dropped.
  if (!job.registry->park_waiting(job.job_id, job.token, std::move(parked))) co_return;
  proto::control::JobDequeued dequeued;
  dequeued.job_id = job.job_id;
  proto::control::Control message = std::move(dequeued);
  auto sent = co_await job.mux.send_control(std::move(message));
  if (!sent) {
    (void)job.registry->take_parked(job.job_id, job.token);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(job.park);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  (void)job.registry->take_parked(job.job_id, job.token);
}

std::chrono::milliseconds park_from_env() {
  return core::test_override_ms(core::test_env::kWsParkMs, std::chrono::seconds(30));
}

}  // namespace merovane::agent::serve
