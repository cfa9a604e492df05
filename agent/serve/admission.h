#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"
#include "core/paths.h"

namespace merovane::agent::serve {

/// The admission a client asks for.
enum class AdmissionMode { open, drain, paused };

/// The answer of a set_admission request: changed (reply admission_changed), or refused with
/// the message of an `admission_paused` error.
struct AdmissionOutcome {
  std::optional<std::string> refused;
};

/// The set_admission arm: a drain lasts 1800 s in the job table; a pause turns `state.json` off
/// with a "merovane-panic:" reason naming the requester; an open lifts only what this requester
/// (or an expired pause) holds, never a pause set at the machine.
AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, std::string_view client_id,
                               std::string_view requester, AdmissionMode mode,
                               std::string_view reason);

/// set_admission as a callable for the blocking pool: it waits for the state.json lock, which a
/// switch verb at the machine may hold.
struct SetAdmissionCall {
  std::shared_ptr<jobs::JobTable> jobs;
  core::paths::Paths paths;
  AuditLog audit;
  std::string client_id;
  std::string requester;
  AdmissionMode mode = AdmissionMode::open;
  std::string reason;
  AdmissionOutcome operator()() const {
    return set_admission(*jobs, paths, audit, client_id, requester, mode, reason);
  }
};

/// The worker-local switch text while `state.json` refuses work (off, or a pause not yet
/// expired); none otherwise.
std::optional<std::string> local_veto_text(const core::paths::Paths& paths);

/// Who set a remote pause: the text after the last " as " of its reason, trailing ")" removed.
std::optional<std::string_view> panic_setter(std::string_view reason);

}  // namespace merovane::agent::serve
