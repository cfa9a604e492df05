#pragma once
// Workspace jobs that cannot have their pool at once wait in the connection registry: the
// running map (one entry per pool whose job runs or is parked), the queue position a job_queued
// names, and the waiter that takes slot, permit and shared lease for a queued job, parks them
// and tells its client with job_dequeued.
//
// The registry's own methods take its locks; the waiter holds none of them while it waits or
// sends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_waiter.h"
#include "agent/serve/context.h"
#include "agent/serve/members_book.h"
#include "agent/workspace/claims.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// Removes its repository's running entry when dropped, but only while that entry still names
/// its job: a later job of the same pool keeps its own.
class RunningEntryGuard {
 public:
  RunningEntryGuard(std::shared_ptr<ConnectionRegistry> registry, std::string repo,
                    std::string job_id)
      : registry_(std::move(registry)), repo_(std::move(repo)), job_id_(std::move(job_id)) {}
  RunningEntryGuard(RunningEntryGuard&& o) noexcept = default;
  RunningEntryGuard& operator=(RunningEntryGuard&&) = delete;
  RunningEntryGuard(const RunningEntryGuard&) = delete;
  RunningEntryGuard& operator=(const RunningEntryGuard&) = delete;
  ~RunningEntryGuard();

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  std::string repo_;
  std::string job_id_;
};

/// Puts the pool's running entry (since now), replacing any other, and returns its guard.
RunningEntryGuard hold_running(std::shared_ptr<ConnectionRegistry> registry,
                               const std::string& repo, const std::string& job_id,
                               const std::optional<std::string>& air_id,
                               const std::optional<std::string>& member = std::nullopt);

/// The claim and the running entry as the job table's hold: the lease, permit and slot are given
/// back first, then the entry goes.
jobs::PoolLease reservation_of(workspace::JobClaim claim, RunningEntryGuard guard);

/// A parked reservation for `job_id` when it was parked for the same pool and requester; a
/// reservation of the same owner parked for anything else is given back (after the lock) and
/// none is returned. Another owner's reservation, one `may_touch` refuses, stays where it is.
std::optional<jobs::PoolLease> take_parked(ConnectionRegistry& registry,
                                           const std::string& job_id, const std::string& repo,
                                           const std::string& requester,
                                           const OwnerRule& may_touch);

/// A new token for one queued submission: its waiting record and its parked reservation carry it.
std::uint64_t next_queue_token();

/// What the queue waiter of one job is given.
struct QueuedJob {
  std::string repo;
  std::string job_id;
  std::uint64_t token = 0;  ///< the submission's, as in its waiting record
  std::string requester;
  std::optional<std::string> air_id;
  std::optional<std::string> member;  ///< the member whose job it is, for the running entry
  std::shared_ptr<workspace::WorkspaceManager> manager;
  std::shared_ptr<ConnectionRegistry> registry;
  core::wire::MuxHandle mux;
  std::shared_ptr<workspace::WaitCancel> cancel;  ///< raised when the waiting record goes
  /// The job's place in its pool's slot line, taken when it was queued.
  workspace::QueuePlace slot_place;
  std::chrono::milliseconds park{std::chrono::seconds(30)};
};

/// Waits slot, permit and shared lease (each ending at the cancel), parks them for the job,
/// sends job_dequeued and gives them back after the park unless the client took them.
asio::awaitable<void> queued_job_waiter(QueuedJob job);

/// How long a dequeued job's reservation is kept: MEROVANE_WS_PARK_MS, 30 s by default.
std::chrono::milliseconds park_from_env();

}  // namespace merovane::agent::serve
