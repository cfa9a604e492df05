#pragma once
// The queue stage of a submission: a pool job whose pool is busy gets its waiting record in the
// connection registry, job_queued with its place and who is ahead, and a waiter that takes the
// pool for it and parks the reservation until the client submits again (pool_queue.h).

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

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
  std::shared_ptr<workspace::WorkspaceManager> workspaces;
  std::shared_ptr<core::state::HomeFiles> files;  ///< the members book: who is ahead
  AuditLog audit;  ///< the connection's: the "queued" line
  /// How long a dequeued job's reservation waits for its client's new submission.
  std::chrono::milliseconds park{std::chrono::seconds(30)};
};

/// The job that waits.
struct QueuedSubmission {
  std::string job_id;
  std::string argv0;  ///< as the job list shows it
  std::string pool;
};

/// Records the submission as waiting for its pool, answers job_queued, then starts the waiter;
/// false when the reply could not be queued (the connection's teardown withdraws the record).
asio::awaitable<bool> queue_stage(const QueueSources& sources, QueuedSubmission job,
                                  const core::wire::MuxHandle& mux, const Peer& peer,
                                  ConnJobs& conn);

}  // namespace merovane::agent::serve
