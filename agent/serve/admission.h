#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"
#include "core/paths.h"
#include "core/state/switch_state.h"

namespace merovane::agent::serve {

/// The admission a client asks for.
enum class AdmissionMode { open, drain, paused };

/// The answer of a set_admission request: changed (reply admission_changed), refused with the
/// message of an `admission_paused` error, or not stored because state.json or its lock file
/// could not be used.
struct AdmissionOutcome {
  std::optional<std::string> refused = std::nullopt;
  /// The switch stays as it was on disk: the client must not be told it changed.
  std::optional<core::state::StateWriteError> unsaved = std::nullopt;
  /// The switch's lock file could not be had (it was not even read): nothing changed.
  std::optional<core::sys::SysError> unlocked = std::nullopt;
};

/// Gives the lock of `state.json` (core::state::lock_switch, or one the caller already waited
/// for); an error leaves the switch unread and unchanged.
using SwitchLocker = std::function<core::sys::SysResult<core::fs::FileLock>()>;

/// The set_admission arm: a drain lasts 1800 s in the job table; a pause turns `state.json` off
/// with a "merovane-panic:" reason naming the requester; an open lifts only what this requester
/// (or an expired pause) holds, never a pause set at the machine. A pause and an open hold the
/// lock of `lock_switch` from the read of the switch to its save; a drain never calls it.
AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, std::string_view client_id,
                               std::string_view requester, AdmissionMode mode,
                               std::string_view reason, const SwitchLocker& lock_switch);

/// The worker-local switch text while `state.json` refuses work (off, or a pause not yet
/// expired); none otherwise.
std::optional<std::string> local_veto_text(const core::paths::Paths& paths);
/// The same for a switch state already read, at Unix second `now`.
std::optional<std::string> veto_text(const core::state::SwitchState& state, std::uint64_t now);

/// Who set a remote pause: the text after the last " as " of its reason, trailing ")" removed.
std::optional<std::string_view> panic_setter(std::string_view reason);

}  // namespace merovane::agent::serve
