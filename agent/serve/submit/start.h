#pragma once
// The start stage of a submission: the id's start claim on the loop, then on the blocking pool
// the last refusals (the working directory, the table's flags), the job's own home, its
// environment and its process. What the earlier stages found arrives as StartInputs: typed
// values, never the request itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "agent/host/login_env.h"
#include "agent/jobs/job_start.h"
#include "agent/jobs/job_table.h"
#include "agent/jobs/job_waiter.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/connection_registry.h"
#include "agent/serve/peer.h"
#include "agent/serve/submit/admission.h"
#include "agent/serve/submit/job_env.h"

namespace merovane::agent::serve {

/// The "submit" audit detail: the first 16 arguments joined by blanks, then " (+N args)".
std::string submit_detail(const std::vector<std::string>& argv);

/// What the start needs of the job table and the audit log.
struct StartSources {
  std::shared_ptr<jobs::JobTable> jobs;  ///< its jobs directory holds each job's own home
  AuditLog audit;                  ///< the connection's: the "submit" line of a started job
  /// Queued and parked records of the id: another owner's keeps the id from this start.
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<core::state::HomeFiles> files;  ///< the members book: whose record
};

/// What the earlier stages hand the start.
struct StartInputs {
  std::string job_id;
  std::string client_id;  ///< the connection's, for the audit line
  /// The process: argv, working directory, names of the client; its env is built here.
  jobs::StartRequest start;
  std::vector<std::pair<std::string, std::string>> request_env;  ///< the request's own pairs
  std::shared_ptr<const host::LoginEnv> login_env;
  std::optional<std::uint32_t> cores;  ///< usable processors
  std::uint64_t slots = 1;             ///< the configuration's effective slots
  std::optional<WorkspaceEnv> workspace;  ///< a job in a pool
  std::optional<jobs::TreeGuard> tree_guard;
  jobs::PoolLease lease;  ///< the pool's reservation; empty for a plain job
};

/// What the start gives: the job (fresh, or one the id named meanwhile), or the refusal.
using Started = tl::expected<jobs::StartedJob, Refusal>;

/// Claims the id's start (a start of the same id under way is waited for on the loop), then
/// starts the job on the blocking pool. Under the claim, the queued and parked records of the id
/// are decided on: one the ownership rule keeps from `peer` refuses the start. Once the start
/// succeeded, `peer`'s own are withdrawn (this newer submission of the id replaces them, as a
/// newer queued one would) and given in `superseded`, for their connections to be told; a
/// refused start leaves them waiting. The queue decides under the same
/// claim (queue.h), so the id never runs while it also waits. A reservation in `inputs` is given
/// back before a refusal is returned. A stop asked of `starting` before the start refuses it
/// ("cancelled before it started"); one asked until the job is in the table stops it there, and
/// `starting` is ended then.
asio::awaitable<Started> start_stage(const StartSources& sources, StartInputs inputs,
                                     const Peer& peer,
                                     std::vector<QueuedCancel::Withdrawn>& superseded,
                                     StartingNote& starting);

}  // namespace merovane::agent::serve
