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
#include "core/sync/requester.h"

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
/// with a "merovane-panic:" reason naming the requester and the requester as its holder; an open
/// lifts only what this requester (or an expired pause) holds, never a pause set at the machine,
/// and any drain that a write of the switch at the machine since outranks (the machine's
/// `resume` asks for such an open). A pause and an open hold the lock of `lock_switch` from the
/// read of the switch to its save; a drain never calls it.
AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, std::string_view client_id,
                               const core::sync::Requester& requester, AdmissionMode mode,
                               std::string_view reason, const SwitchLocker& lock_switch);

/// How a pause's reason and the drain note record who set it: "member alice" for a member, else
/// the air id or client id as it is (as daemons before members wrote it), with "client " before
/// one that would read as a member or as carrying a kind ("member alice" given as a client id is
/// written "client member alice"). Refusals name the holder so too.
std::string holder_text(const core::sync::Requester& requester);
/// Who `text` (a holder_text, or the name an older daemon wrote) names. An air id and a client id
/// were never told apart in the record, and both are names the owner's key gives: they read as
/// clients, as the requester they are compared with (admission_holder).
core::sync::Requester holder_of(std::string_view text);
/// `requester` as a holder is compared: an air id counts as a client id of the same text.
core::sync::Requester admission_holder(core::sync::Requester requester);

/// The worker-local switch text while `state.json` refuses work (off, or a pause not yet
/// expired); none otherwise.
std::optional<std::string> local_veto_text(const core::paths::Paths& paths);
/// The same for a switch state already read, at Unix second `now`.
std::optional<std::string> veto_text(const core::state::SwitchState& state, std::uint64_t now);

/// Who set a remote pause stored before the holder had a field of its own: the text after the
/// last " as " of its reason, trailing ")" removed.
std::optional<std::string_view> panic_setter(std::string_view reason);

}  // namespace merovane::agent::serve
