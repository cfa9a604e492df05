#include "agent/serve/admission.h"
#include "agent/serve/log_target.h"

#include <fmt/format.h>

#include "agent/serve/limits.h"
#include "core/log/log.h"
#include "core/state/switch_state.h"
#include "core/roster/roster.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

constexpr std::uint64_t kDrainSeconds = 1800;
constexpr std::string_view kPanicPrefix = "merovane-panic:";
constexpr std::string_view kMemberWord = "member ";
constexpr std::string_view kClientWord = "client ";

namespace st = core::state;

bool set_by_remote_panic(const st::SwitchState& s) {
  return s.reason && s.reason->size() >= 15 && s.reason->rfind(kPanicPrefix, 0) == 0;
}

/// Whether the switch was written at the machine (a verb: no holder, no fleet reason) after the
/// drain that saw epoch `drain_epoch`: the owner there outranks every client.
bool set_at_machine_since(const st::SwitchState& s, std::uint64_t drain_epoch) {
  return s.epoch > drain_epoch && !s.holder && !set_by_remote_panic(s);
}

bool refuses_work(const st::SwitchState& s, std::uint64_t now) {
  if (s.mode == st::Mode::kOn) return false;
  if (s.mode == st::Mode::kPause && s.until_ts && *s.until_ts <= now) return false;
  return true;
}

/// The save of a changed switch; a failure is logged and becomes the outcome, since a client
/// told of a change that is not on disk would believe the worker paused (or open) when it is not.
std::optional<st::StateWriteError> save_or_warn(const core::paths::Paths& paths,
                                                const st::SwitchState& s, const char* what) {
  auto saved = st::save_switch_state(paths, s);
  if (saved) return std::nullopt;
  MV_WARN(kTarget, what, {{"error", saved.error().text()}});
  return std::move(saved.error());
}

}  // namespace

core::sync::Requester admission_holder(core::sync::Requester requester) {
  if (requester.kind == core::sync::Requester::Kind::air) {
    requester.kind = core::sync::Requester::Kind::client;
  }
  return requester;
}

std::string holder_text(const core::sync::Requester& requester) {
  using Kind = core::sync::Requester::Kind;
  if (requester.kind == Kind::member) return std::string(kMemberWord) + requester.name;
  const std::string_view name = requester.name;
  if (name.starts_with(kMemberWord) || name.starts_with(kClientWord)) {
    return std::string(kClientWord) + requester.name;
  }
  return requester.name;
}

core::sync::Requester holder_of(std::string_view text) {
  using core::sync::Requester;
  if (text.starts_with(kMemberWord)) {
    std::string_view name = text.substr(kMemberWord.size());
    if (core::roster::valid_member_name(name)) return Requester::of_member(std::string(name));
  }
  if (text.starts_with(kClientWord)) text.remove_prefix(kClientWord.size());
  return Requester::of_client(std::string(text));
}

std::optional<std::string_view> panic_setter(std::string_view reason) {
  auto at = reason.rfind(" as ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reason.substr(at + 4);
  while (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> local_veto_text(const core::paths::Paths& paths) {
  return veto_text(st::load(paths).state, st::now_ts());
}

std::optional<std::string> veto_text(const st::SwitchState& s, std::uint64_t now) {
  if (!refuses_work(s, now)) return std::nullopt;
  // The stored reason may predate any bound on it (or be edited by hand): the text goes into
  // every heartbeat and refusal, so only its head travels. A remote pause's reason is what one
  // member wrote, and another member's refusal repeats it: its controls are written out.
  std::string reason =
      s.reason ? fmt::format(" ({})", shown_text(*s.reason, kEchoedReasonBytes)) : std::string();
  return fmt::format("worker-local switch: {}{} - this machine's veto is absolute",
                     st::mode_name(s.mode), reason);
}

AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, std::string_view client_id,
                               const core::sync::Requester& requester, AdmissionMode mode,
                               std::string_view reason, const SwitchLocker& lock_switch) {
  // A gated member is its member, whatever client id it claims; the record says which kind.
  const core::sync::Requester asking = admission_holder(requester);
  const std::string asking_text = holder_text(asking);
  if (mode == AdmissionMode::drain) {
    // The drain lives in the job table alone: the switch is not written. Its epoch now is kept,
    // so that a resume at the machine, which writes it again, can lift the drain.
    jobs.drain_switch_epoch.store(st::load(paths).state.epoch, std::memory_order_release);
    jobs.drain_deadline.store(st::now_ts() + kDrainSeconds, std::memory_order_release);
    jobs.draining.store(true, std::memory_order_release);
    jobs.set_drain_note(asking_text);
    append_audit_line(audit, "admission-drain", client_id, "-", reason);
    return {};
  }
  // Held from the load to the save, as by the switch verbs: a pause set at the machine in
  // between would otherwise be erased and its epoch repeated. Without it nothing is changed:
  // the client hears why (a FIFO or a link where the lock file belongs, say).
  auto lock = lock_switch();
  if (!lock) {
    MV_WARN(kTarget, "SetAdmission: state.json lock failed", {{"error", lock.error().text()}});
    return {std::nullopt, std::nullopt, std::move(lock.error())};
  }
  st::SwitchState s = st::load(paths).state;
  const std::uint64_t now = st::now_ts();
  if (mode == AdmissionMode::paused) {
    s.mode = st::Mode::kOff;
    ++s.epoch;
    s.reason = fmt::format("merovane-panic: {} (from {} as {})", reason, client_id, asking_text);
    s.holder = asking_text;
    s.until_ts.reset();
    s.set_at_ts = now;
    if (auto unsaved = save_or_warn(paths, s, "SetAdmission(Paused): state save failed")) {
      return {std::nullopt, std::move(unsaved)};
    }
    append_audit_line(audit, "admission-off", client_id, "-", reason);
    return {};
  }
  // A switch that admits work holds nothing, whoever wrote it last.
  const bool remote = refuses_work(s, now) && (s.holder || set_by_remote_panic(s));
  std::optional<std::string> holder;
  std::optional<std::string> lifted_at_machine;  // whose drain the machine's write outranks
  if (auto note = jobs.drain_note(); note && holder_of(*note) != asking) {
    if (set_at_machine_since(s, jobs.drain_switch_epoch.load(std::memory_order_acquire))) {
      lifted_at_machine = *note;
    } else {
      holder = *note;
    }
  }
  if (!holder && remote) {
    // The holder's own field; a pause stored before it had one names its setter in the reason.
    std::optional<std::string> setter = s.holder;
    if (!setter) {
      if (auto named = panic_setter(*s.reason)) setter = std::string(*named);
    }
    if (setter && holder_of(*setter) != asking) holder = holder_text(holder_of(*setter));
  }
  if (holder) {
    holder = core::text::clip_text(*holder, kMaxPeerNameBytes);
    append_audit_line(audit, "admission-open-refused", client_id, "-",
                      fmt::format("set by {}", *holder));
    std::string refusal = fmt::format(
        "this was set by {} - it lifts from their machine, when their update ends, or at this box",
        shown_text(*holder, kMaxPeerNameBytes));
    return {std::move(refusal), std::nullopt};
  }
  const bool drained = jobs.drain_note().has_value();
  jobs.draining.store(false, std::memory_order_release);
  jobs.drain_deadline.store(0, std::memory_order_release);
  jobs.set_drain_note(std::nullopt);
  if (drained) {
    // Lifting a drain is told as setting it was.
    append_audit_line(audit, "admission-open", client_id, "-",
                      lifted_at_machine
                          ? fmt::format("{} - lifts the drain set by {}, since the switch was "
                                        "set at the machine",
                                        reason, *lifted_at_machine)
                          : std::string(reason));
  }
  if (!refuses_work(s, now)) return {};
  if (remote) {
    s.mode = st::Mode::kOn;
    ++s.epoch;
    s.reason.reset();
    // Who opened: the write is the fleet's, not the machine's, and lifts no one else's drain.
    s.holder = asking_text;
    s.until_ts.reset();
    s.set_at_ts = now;
    if (auto unsaved = save_or_warn(paths, s, "SetAdmission(Open): state save failed")) {
      return {std::nullopt, std::move(unsaved)};
    }
    append_audit_line(audit, "admission-open", client_id, "-", reason);
    return {};
  }
  append_audit_line(audit, "admission-open-refused", client_id, "-", "local veto");
  return {std::string(
              "the pause was set AT this box - resume it there (this machine's veto is absolute)"),
          std::nullopt};
}

}  // namespace merovane::agent::serve
