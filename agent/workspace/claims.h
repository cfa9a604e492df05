#pragma once
// The lock discipline of a pool in one place, for the job path, the request tasks and the cache
// collection (see manager.h for who takes what):
//   try_claim_job        permit, job slot, shared lease, all without waiting, or nothing
//   wait_claim_job       job slot, then permit, then shared lease, each racing the job's cancel
//   lease_exclusive      the lease alone, waited for at most `lease_wait`
//   try_lease_shared     the apply fast path's look
//   try_claim_gc         job slot, then the exclusive lease, without waiting

#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "agent/jobs/job_waiter.h"
#include "agent/workspace/fifo_semaphore.h"
#include "agent/workspace/manager.h"

namespace merovane::agent::workspace {

/// What a running workspace job holds until it ends.
struct JobClaim {
  Permit slot;
  Permit permit;
  Permit lease;  ///< shared
  /// The whole claim as the job table's hold, released once when the job ends.
  jobs::PoolLease into_pool_lease() &&;
};

/// What a garbage-collection pass holds on a pool.
struct GcClaim {
  Permit slot;
  Permit lease;  ///< exclusive
};

/// All three at once or none (what was taken is given back).
std::optional<JobClaim> try_claim_job(WorkspaceManager& manager, const std::string& pool);

/// Waits slot, permit, lease in that order; `cancel` (may be null) ends the wait, and whatever
/// was already obtained is given back.
asio::awaitable<tl::expected<JobClaim, WaitEnd>> wait_claim_job(WorkspaceManager& manager,
                                                                std::string pool,
                                                                WaitCancel* cancel);

/// A place in the line of `pool`'s job slot, taken now: a queued job joins when it is queued, so
/// the jobs of a pool are served in the order their clients were told, whenever each waiter
/// begins to wait.
QueuePlace join_job_slot(WorkspaceManager& manager, const std::string& pool,
                         const asio::any_io_executor& ex);

/// `wait_claim_job` from a place already taken in the slot's line by `join_job_slot`.
asio::awaitable<tl::expected<JobClaim, WaitEnd>> wait_claim_job(WorkspaceManager& manager,
                                                                std::string pool,
                                                                WaitCancel* cancel,
                                                                QueuePlace slot_place);

/// The exclusive lease for init, a full apply or capture; after `lease_wait` the refusal
/// "workspace busy for 10 minutes - try again" (admission_paused).
asio::awaitable<tl::expected<Permit, WorkspaceRefusal>> lease_exclusive(WorkspaceManager& manager,
                                                                        std::string pool);

/// The shared lease if it can be had at once.
std::optional<Permit> try_lease_shared(WorkspaceManager& manager, const std::string& pool);

/// The job slot then the exclusive lease, both without waiting; none when the pool is busy.
std::optional<GcClaim> try_claim_gc(WorkspaceManager& manager, const std::string& pool);

}  // namespace merovane::agent::workspace
