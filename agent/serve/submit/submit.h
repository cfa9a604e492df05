#pragma once
// A job_submit, as a pipeline of named stages, one file each in this folder:
//
//   admission  (admission.h)  the snapshot and its refusals in their fixed order, the fabric;
//                             a known id is answered with its job, when the ownership rule
//                             (../job_ownership.h) lets this peer have it
//   prepare    (prepare.h)    tool requirements; a pool job's reservation, render, trees, cwd
//   queue      (queue.h)      a pool job whose pool is busy waits for it instead
//   start      (start.h)      the start claim, then the job's home, environment (job_env.h)
//                             and process on the blocking pool
//
// submit.cc runs them top to bottom and answers job_accepted, job_queued or job_rejected.
//
// The folder sits under serve/, not jobs/: every stage answers on the connection (its
// multiplexer, its lanes, its peer's names) and meets other connections in the connection
// registry, while jobs/ is the table and the processes, which know nothing of connections.
//
// Each stage gets a small struct of exactly the shared objects it reads (built once per
// submission by submit_services) and typed values, never the request beyond the stage that
// reads it.

#include <asio/awaitable.hpp>

#include "agent/serve/conn_jobs.h"
#include "agent/serve/context.h"
#include "agent/serve/peer.h"
#include "agent/serve/submit/admission.h"
#include "agent/serve/submit/prepare.h"
#include "agent/serve/submit/queue.h"
#include "agent/serve/submit/start.h"
#include "agent/serve/tasks_in_flight.h"
#include "core/wire/mux.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// What the stages of one submission use, each its own part.
struct SubmitServices {
  AdmissionSources admission;
  std::shared_ptr<fabric::FabricState> fabric;  ///< null on a worker without a fabric table
  PrepareSources prepare;
  QueueSources queue;
  StartSources start;
  /// The submissions past their admission, for the SIGTERM drain; none: not counted.
  std::shared_ptr<TasksInFlight> submissions;
};

/// The stages' parts of the serve body's shared objects; `audit` is the connection's copy.
SubmitServices submit_services(const ServeShared& shared, const AuditLog& audit);

/// Handles one job_submit; false when a reply could not be queued.
asio::awaitable<bool> submit_job(proto::control::JobSubmit request, SubmitServices services,
                                 const core::wire::MuxHandle& mux, const Peer& peer,
                                 ConnJobs& conn);

}  // namespace merovane::agent::serve
