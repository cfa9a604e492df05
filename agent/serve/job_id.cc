#include "agent/serve/job_id.h"

#include "agent/jobs/job_start.h"
#include "agent/jobs/leftovers.h"
#include "agent/serve/limits.h"

namespace merovane::agent::serve {

// The names leftovers are moved aside to in the jobs folder must never be a job's.
static_assert(jobs::kLeftoverNameBytes > kMaxJobIdBytes);

tl::expected<JobId, JobIdRefusal> JobId::parse(std::string_view text) {
  if (auto too_long = oversize_refusal("the job id", text, kMaxJobIdBytes)) {
    return tl::unexpected(
        JobIdRefusal{proto::error::MachineCode::payload_too_big, std::move(*too_long)});
  }
  // The job table refuses the same names at its door: its text is the one a client knows.
  if (auto bad = jobs::job_id_refusal(text)) {
    return tl::unexpected(JobIdRefusal{bad->code, std::move(bad->message)});
  }
  return JobId(std::string(text));
}

}  // namespace merovane::agent::serve
