#pragma once
// The prepare stage of a submission: the tool requirements, and for a job that runs in a pool
// ("@ws:<pool>:<sub>") the pool's reservation, its rendered environment, the tree checks and
// the working directory inside the worktree. It ends in one of three ways: a refusal, the pool
// the job must wait for (the queue takes over), or the inputs of the start.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/host/census.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/connection_registry.h"
#include "agent/serve/context.h"
#include "agent/serve/peer.h"
#include "agent/serve/submit/admission.h"
#include "agent/serve/submit/start.h"
#include "core/sync/stop_signal.h"
#include "core/sync/watch.h"
#include "agent/workspace/manager.h"
#include "core/paths.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// What the prepare stage reads besides the request.
struct PrepareSources {
  core::paths::Paths paths;  ///< home: where requirement probes run; state: cache templates
  /// The start-up census: the login environment.
  std::shared_ptr<core::sync::Watch<std::optional<host::Census>>> census;
  RequirementCheck requirement_check;
  /// Null without workspaces: a pool job is then refused.
  std::shared_ptr<workspace::WorkspaceManager> workspaces;
  std::shared_ptr<ConnectionRegistry> registry;  ///< parked reservations, running entries
  std::shared_ptr<core::state::HomeFiles> files;  ///< the members book: whose reservation
  AuditLog audit;  ///< the connection's: the "claim-refused" line
  /// Set when the connection goes: its requirement checks leave the line of long waits and
  /// their programs are killed. Null: they run to their end.
  std::shared_ptr<core::sync::StopSignal> gone;
};

/// How the prepare stage ended.
struct Prepared {
  std::optional<Refusal> refusal;
  std::optional<std::string> queue_pool;  ///< the pool to wait for
  StartInputs start;  ///< all but the request's environment, which the caller moves in
};

/// Prepares the start of `request` after its admission (`admission` gives the configuration).
asio::awaitable<Prepared> prepare_stage(const PrepareSources& sources,
                                        const proto::control::JobSubmit& request,
                                        const AdmissionSnapshot& admission, const Peer& peer);

}  // namespace merovane::agent::serve
