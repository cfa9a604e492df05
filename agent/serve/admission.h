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

/// Who asks for a change of admission.
struct AdmissionAsker {
  std::string_view client_id;  ///< the hello's, for the audit line
  core::sync::Requester requester;
  /// The owner's client on this very machine (no member, its client id names this box): the
  /// machine's `resume` asks so, to lift the drains its write of the switch outranks.
  bool at_machine = false;
};

/// The set_admission arm. Every requester holds a pause and a drain of its own, beside the
/// machine's pause: a drain lasts 1800 s in the job table; a pause is a hold in `state.json`
/// with a "merovane-panic:" reason naming the requester. An open lifts what this requester
/// holds, and is refused while anything else keeps work out (another's drain or pause, the
/// machine's pause); only the machine's own open lifts others' drains, those set before its
/// `resume` wrote the switch. A pause and an open hold the lock of `lock_switch` from the read of
/// the switch to its save; a drain never calls it.
AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, const AdmissionAsker& asker,
                               AdmissionMode mode, std::string_view reason,
                               const SwitchLocker& lock_switch);

/// How a pause's reason and a drain record who set it: "member alice" for a member, else the air
/// id or client id as it is (as daemons before members wrote it), with "client " before one
/// that could read as a member or as carrying a kind: one that does not begin with an ASCII
/// letter or digit, or whose first six characters could spell "member" or "client" in any case
/// or with look-alike letters ("member alice", "Member bob", "member\u{a0}bob" given as client
/// ids are written "client member alice" and so on). Refusals name the holder so too.
std::string holder_text(const core::sync::Requester& requester);
/// Who `text` (a holder_text, or the name an older daemon wrote) names. An air id and a client id
/// were never told apart in the record, and both are names the owner's key gives: they read as
/// clients, as the requester they are compared with (admission_holder).
core::sync::Requester holder_of(std::string_view text);
/// `requester` as a holder is compared: an air id counts as a client id of the same text.
core::sync::Requester admission_holder(core::sync::Requester requester);

/// Why `state.json` refuses work (off, or a pause not yet expired); none otherwise. The
/// machine's own switch is the worker-local switch, the worker's veto, which only the machine
/// lifts; a pause a client or a member holds is told as theirs, with how it is lifted, and never
/// begins with the veto's words.
std::optional<std::string> local_veto_text(const core::paths::Paths& paths);
/// The same for a switch state already read, at Unix second `now`.
std::optional<std::string> veto_text(const core::state::SwitchState& state, std::uint64_t now);

using core::state::panic_setter;

}  // namespace merovane::agent::serve
