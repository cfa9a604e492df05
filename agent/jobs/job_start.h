#pragma once
// The one way a job comes into being on a worker: decide whether the worker takes it, lay out its
// directory, start its process, record it, hand it to its waiter and enter it into the table.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/jobs/job_files.h"
#include "agent/jobs/job_table.h"
#include "agent/jobs/job_waiter.h"
#include "agent/jobs/preparers.h"
#include "proto/error_code.h"
#include "proto/job_values.h"
#include "proto/note.h"

namespace merovane::agent::jobs {

/// What the job submission asks to start.
struct StartRequest {
  std::vector<std::string> argv;  ///< the command, program first; must not be empty
  std::filesystem::path cwd;      ///< working directory of the process
  std::vector<std::pair<std::string, std::string>> env;  ///< added to the daemon's, in order
  std::string client;                                    ///< client id of the connection
  std::vector<std::string> fabric_requires;              ///< fabric services the job needs
  std::optional<std::string> air_id;
  std::optional<std::string> member;
  std::optional<std::string> repo;
  std::optional<PrepareSpec> prepare;        ///< preparers to run before the command
  std::optional<proto::jobs::PtySize> pty;   ///< present: run on a pseudo-terminal this size
  bool detach = false;                       ///< the submission asked for a detached job
  /// The job's directory when the caller opened it already (through JobTable::open_job_dir, to
  /// make the job's own home in it); none: the start opens it.
  std::shared_ptr<const JobDir> dir;
};

/// A job that was started by this call, or was already known.
struct StartedJob {
  std::vector<proto::jobs::Note> notes;  ///< band notices; empty for a known job
  std::shared_ptr<JobEntry> entry;
  bool fresh = false;  ///< true when this call started the process
};

/// Why the worker did not start the job.
struct StartRefusal {
  proto::error::MachineCode code = proto::error::MachineCode::internal;
  std::string message;
};

using StartOutcome = tl::expected<StartedJob, StartRefusal>;

/// Starts job `job_id`, or answers the entry already known under that id (no notes, `fresh`
/// false; before any refusal, so a repeated submission gets its job back from a refusing
/// worker). Refusals, in order: DEGRADED, restarting, draining (`admission_paused`); an empty
/// argv or a job id that is not one plain directory name (`internal`); a job directory, spool,
/// preparers file or spawn failure (`internal`); a start record that cannot be stored for want
/// of descriptors within the table's patience (`transient`). A start refused once it opened
/// the job's directory takes back what it made there (JobDir::discard), so a later daemon finds
/// nothing of it; a process it started is killed and reaped first. Nothing of the job's command
/// runs before its start record has landed (the process waits for its go), so a refused start
/// never ran it. What an earlier run of the id left under the job's files is moved aside and
/// removed in the background (LeftoverRemover). Two simultaneous calls for one new id start one
/// process; the second answers the first's entry as known.
///
/// Takes ownership of the tree guard and the pool lease and passes them to the job's waiter;
/// when no process is started both are released before the call returns. Synchronous: it never
/// waits on the job.
///
/// This form claims the id on the calling thread (`claim_start_blocking`), for tools and tests;
/// the daemon claims it on its loop first and calls the form below.
StartOutcome start_job(JobTable& table, std::string_view job_id, const StartRequest& request,
                       std::optional<TreeGuard> tree_guard, PoolLease lease);
/// The same under a claim the caller already holds (`claim_start`), for the claim's id; the
/// claim is released before the call returns, once the entry is in the table or the start
/// failed.
StartOutcome start_job(JobTable& table, JobTable::StartClaim claim, const StartRequest& request,
                       std::optional<TreeGuard> tree_guard, PoolLease lease);

/// The refusal of a job id that cannot name a job directory (empty, "." or "..", or holding "/"
/// or NUL); none for a plain directory name. The job submission checks it before anything else.
std::optional<StartRefusal> job_id_refusal(std::string_view job_id);

/// The refusal of a worker that is stopping: its restarting flag is set, or its exit has closed
/// the start gate. A submission checks it once past its admission, the start again.
std::optional<StartRefusal> restarting_refusal(JobTable& table);

/// The refusal of a table that takes no new job now: DEGRADED, restarting, or draining (in that
/// order); none when it takes one. The job start applies it; callers check it before making
/// anything on disk for a job.
std::optional<StartRefusal> flags_refusal(JobTable& table);

/// The refusal of a start that would leave too few descriptors for itself and the exit records
/// of the jobs running ("worker at its descriptor limit: N of M in use", `transient`: the
/// shortage passes); none when it may go on, and it is then counted as a start. The job
/// submission checks it once, before it makes anything on disk for the job.
std::optional<StartRefusal> descriptor_refusal(JobTable& table);

/// Puts the group `process` leads at scheduling priority 19, on the blocking pool; logs a
/// warning when that is impossible. Does not wait.
void demote_job_group(std::shared_ptr<core::sys::Child> process);

/// The notes a job is given when it starts frozen or demoted.
proto::jobs::Note cooling_note();
proto::jobs::Note background_note();

}  // namespace merovane::agent::jobs
