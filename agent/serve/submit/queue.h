#pragma once
// The queue stage of a submission: a pool job whose pool is busy gets its waiting record in the
// connection registry, job_queued with its place and who is ahead, and a waiter that takes the
// pool for it and parks the reservation until the client submits again (pool_queue.h). An id
// that names a job of the table by then is never queued beside it: the submission is one of
// that job, and the caller answers it as such.

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/conn_jobs.h"
#include "agent/serve/connection_registry.h"
#include "agent/serve/peer.h"
#include "agent/workspace/manager.h"
#include "core/wire/mux.h"

namespace merovane::core::state {
struct HomeFiles;
}

namespace merovane::agent::serve {

/// What the queue stage uses.
struct QueueSources {
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<jobs::JobTable> jobs;  ///< the id's start claim, and its job if it has one
  std::shared_ptr<workspace::WorkspaceManager> workspaces;
  std::shared_ptr<core::state::HomeFiles> files;  ///< the members book: who is ahead
  AuditLog audit;  ///< the connection's: the "queued" line, or the refusal's
  /// How long a dequeued job's reservation waits for its client's new submission.
  std::chrono::milliseconds park{std::chrono::seconds(30)};
};

/// The job that waits.
struct QueuedSubmission {
  std::string job_id;
  std::string argv0;  ///< as the job list shows it
  std::string pool;
};

/// How the queue stage ended.
struct QueueOutcome {
  /// The job the table knows under the id: nothing was queued or answered, the submission is
  /// one of that job.
  std::shared_ptr<jobs::JobEntry> known;
  bool sent = true;  ///< false: a reply could not be queued
};

/// Records the submission as waiting for its pool, answers job_queued, then starts the waiter; or
/// refuses it when a queued or parked record of the id is another's. The decision is taken under
/// the id's start claim and the records' locks, against the job table too.
asio::awaitable<QueueOutcome> queue_stage(const QueueSources& sources, QueuedSubmission job,
                                          const core::wire::MuxHandle& mux, const Peer& peer,
                                          ConnJobs& conn);

}  // namespace merovane::agent::serve
