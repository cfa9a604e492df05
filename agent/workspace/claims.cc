/*
 * Hands out and takes back the permits that jobs, exclusive requests and garbage collection hold
 * on a pool. The try functions return at once with everything or nothing; the coroutines wait, and
 * each wait that fails ends the claim with its error. An early return gives back what was taken,
 * because the permits are locals that go out of scope. A finished claim owns its permits until it
 * is destroyed or turned into the job table's hold.
 */
#include "agent/workspace/claims.h"

#include <asio/this_coro.hpp>

#include <memory>

namespace merovane::agent::workspace {

// The closure keeps the claim through a shared pointer, so copies of it refer to the same three
// permits. The slot goes last: a job next in the pool's line then finds this job's lease and
// permit already returned.
jobs::PoolLease JobClaim::into_pool_lease() && {
  auto held = std::make_shared<JobClaim>(std::move(*this));
  return jobs::PoolLease([held] {
    held->lease.release();
    held->permit.release();
    held->slot.release();
  });
}

// Takes the permit before the slot, the reverse of wait_claim_job. The orders cannot deadlock
// against each other, because nothing here waits while holding something.
std::optional<JobClaim> try_claim_job(WorkspaceManager& manager, const std::string& pool) {
  auto permit = manager.job_permits()->try_acquire();
  if (!permit) return std::nullopt;
  auto slot = manager.job_slot(pool)->try_acquire();
  if (!slot) return std::nullopt;
  auto lease = manager.pool_lease(pool)->try_lock_shared();
  if (!lease) return std::nullopt;
  return JobClaim{std::move(*slot), std::move(*permit), std::move(*lease)};
}

asio::awaitable<tl::expected<JobClaim, WaitEnd>> wait_claim_job(WorkspaceManager& manager,
                                                                std::string pool,
                                                                WaitCancel* cancel) {
  auto ex = co_await asio::this_coro::executor;
  // The place is taken when the coroutine first runs, not when it is called.
  QueuePlace place = join_job_slot(manager, pool, ex);
  co_return co_await wait_claim_job(manager, std::move(pool), cancel, std::move(place));
}

QueuePlace join_job_slot(WorkspaceManager& manager, const std::string& pool,
                         const asio::any_io_executor& ex) {
  return manager.job_slot(pool)->join(ex, 1);
}

asio::awaitable<tl::expected<JobClaim, WaitEnd>> wait_claim_job(WorkspaceManager& manager,
                                                                std::string pool,
                                                                WaitCancel* cancel,
                                                                QueuePlace slot_place) {
  WaitOptions options;
  options.cancel = cancel;
  auto slot_sem = manager.job_slot(pool);
  // The slot comes first, so a job queued behind its own pool does not occupy one of the permits
  // shared by the pools.
  auto slot = co_await slot_sem->wait(std::move(slot_place), options);
  if (!slot) co_return tl::unexpected(slot.error());
  auto permits = manager.job_permits();
  auto permit = co_await permits->acquire(1, options);
  if (!permit) co_return tl::unexpected(permit.error());
  auto lease_lock = manager.pool_lease(pool);
  auto lease = co_await lease_lock->lock_shared(options);
  if (!lease) co_return tl::unexpected(lease.error());
  co_return JobClaim{std::move(*slot), std::move(*permit), std::move(*lease)};
}

// `pool` is taken by value because the coroutine may outlive the caller's string; `manager` must
// outlive the wait.
asio::awaitable<tl::expected<Permit, WorkspaceRefusal>> lease_exclusive(WorkspaceManager& manager,
                                                                        std::string pool) {
  WaitOptions options;
  options.limit = manager.settings().lease_wait;
  auto lock = manager.pool_lease(pool);
  auto lease = co_await lock->lock(options);
  if (!lease) {
    // The client may simply try again later: the pool is held, not broken.
    co_return tl::unexpected(
        WorkspaceRefusal{proto::error::MachineCode::admission_paused, std::string(kWorkspaceBusy)});
  }
  co_return std::move(*lease);
}

std::optional<Permit> try_lease_shared(WorkspaceManager& manager, const std::string& pool) {
  return manager.pool_lease(pool)->try_lock_shared();
}

std::optional<GcClaim> try_claim_gc(WorkspaceManager& manager, const std::string& pool) {
  auto slot = manager.job_slot(pool)->try_acquire();
  if (!slot) return std::nullopt;
  // Another holder of the lease, even a shared one, makes this fail, and the slot is given back.
  auto lease = manager.pool_lease(pool)->try_lock();
  if (!lease) return std::nullopt;
  return GcClaim{std::move(*slot), std::move(*lease)};
}

}  // namespace merovane::agent::workspace
