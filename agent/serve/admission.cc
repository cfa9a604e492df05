#include "agent/serve/admission.h"
#include "agent/serve/log_target.h"

#include <fmt/format.h>

#include "agent/jobs/job_start.h"
#include "agent/serve/limits.h"
#include "core/log/log.h"
#include "core/state/switch_state.h"
#include "core/roster/roster.h"
#include "core/text/clip.h"
#include "core/text/escape.h"
#include "core/text/join.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <cctype>

namespace merovane::agent::serve {
namespace {

constexpr std::uint64_t kDrainSeconds = 1800;
constexpr std::string_view kMemberWord = "member ";
constexpr std::string_view kClientWord = "client ";
constexpr std::string_view kLocalSwitchWords = "worker-local switch: ";

namespace st = core::state;

/// The code point of the character at the start of `s` and its length in bytes; a byte that
/// does not begin well-formed UTF-8 is a character of its own.
std::pair<char32_t, std::size_t> first_character(std::string_view s) {
  const std::size_t n = core::text::utf8_sequence_length(s);
  if (n == 0) return {0xFFFD, 1};
  const auto b = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
  };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
  }
}

/// Whether `name` could be read as beginning with `word` (six ASCII letters): each of its first
/// six visible characters is that letter in either case, or any character beyond ASCII (a
/// look-alike). A character that draws as nothing (a variation selector, a zero-width one) is
/// no letter at all: "m" U+FE00 "ember" reads as "member".
bool could_spell(std::string_view name, std::string_view word) {
  std::size_t at = 0;
  for (char want : word) {
    for (;;) {
      if (at >= name.size()) return false;
      const auto [cp, len] = first_character(name.substr(at));
      at += len;
      if (core::text::is_hidden_control(cp)) continue;
      if (cp >= 0x80) break;
      if (std::tolower(static_cast<int>(cp)) != want) return false;
      break;
    }
  }
  return true;
}

bool reads_as_kind(std::string_view name) {
  if (name.empty()) return true;
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (first >= 0x80 || !std::isalnum(first)) return true;
  // A comma would make the rest read as a second holder ("ci-runner, member bob").
  if (name.find(',') != std::string_view::npos) return true;
  return could_spell(name, "member") || could_spell(name, "client");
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

/// The holders named once each, in order.
std::vector<std::string> holders_named(const std::vector<std::string>& holders) {
  std::vector<std::string> named;
  for (const std::string& h : holders) {
    std::string one = core::text::clip_text(h, kMaxPeerNameBytes);
    if (std::find(named.begin(), named.end(), one) == named.end()) named.push_back(std::move(one));
  }
  return named;
}

/// The holders joined for the audit log, which keeps their bytes but for a comma in a name,
/// written \u{2c} as status writes it: "client ci-runner, member bob" is two holders, never one.
std::string holders_text(const std::vector<std::string>& holders) {
  std::vector<std::string> named = holders_named(holders);
  for (std::string& name : named) {
    for (std::size_t at = name.find(','); at != std::string::npos; at = name.find(',', at)) {
      name.replace(at, 1, "\\u{2c}");
      at += 6;
    }
  }
  return core::text::join(named, ", ");
}

/// Whether the switch's last write is the machine's `resume`: on, with no holder and no fleet
/// reason (every fleet write names its requester).
bool resumed_at_machine(const st::SwitchState& s) {
  return s.mode == st::Mode::kOn && !st::set_by_fleet(s) && s.holds.empty();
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
  if (reads_as_kind(requester.name)) return std::string(kClientWord) + requester.name;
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

std::optional<std::string> local_veto_text(const core::paths::Paths& paths) {
  return veto_text(st::load(paths).state, st::now_ts());
}

std::optional<std::string> veto_text(const st::SwitchState& stored, std::uint64_t now) {
  if (!st::refuses_work(stored, now)) return std::nullopt;
  const st::SwitchState s = st::shown_switch(stored, now);
  // The stored reason may predate any bound on it (or be edited by hand): the text goes into
  // every heartbeat and refusal, so only its head travels. A remote pause's reason is what one
  // member wrote, and another member's refusal repeats it: its controls are written out.
  std::string reason =
      s.reason ? fmt::format(" ({})", shown_text(*s.reason, kEchoedReasonBytes)) : std::string();
  if (st::machine_refuses(stored, now)) {
    // "worker-local switch:" opening a reason is how a coordinator tells the worker's veto.
    return fmt::format("{}{}{} - set at this machine, and no client can lift it: `merovaned "
                       "resume` at the worker does",
                       kLocalSwitchWords, st::mode_name(s.mode), reason);
  }
  std::vector<std::string> holders;
  for (const st::Hold& h : st::holds_in_force(stored, now)) {
    holders.push_back(holder_text(holder_of(h.holder)));
  }
  return fmt::format("paused by {}: {}{} - lifted by its holder (an open from their client, or "
                     "`merovaned resume` through a member's own key) or by `merovaned resume` at "
                     "the worker",
                     shown_text(core::text::name_list(holders_named(holders)),
                                kMaxPeerNameBytes * 4),
                     st::mode_name(s.mode), reason);
}

AdmissionOutcome set_admission(jobs::JobTable& jobs, const core::paths::Paths& paths,
                               const AuditLog& audit, const AdmissionAsker& asker,
                               AdmissionMode mode, std::string_view reason,
                               const SwitchLocker& lock_switch) {
  // A gated member is its member, whatever client id it claims; the record says which kind.
  const core::sync::Requester asking = admission_holder(asker.requester);
  const std::string asking_text = holder_text(asking);
  const std::string_view client_id = asker.client_id;
  const auto is_asking = [&](std::string_view holder) { return holder_of(holder) == asking; };
  if (mode == AdmissionMode::drain) {
    // The drain lives in the job table alone: the switch is not written. Its epoch now is kept,
    // so that a resume at the machine, which writes it again, can lift the drain.
    jobs.hold_drain(jobs::DrainHold{asking_text, st::now_ts() + kDrainSeconds,
                                    st::load(paths).state.epoch});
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
  std::vector<st::Hold> holds = st::holds_in_force(s, now);
  const bool held_pause =
      std::erase_if(holds, [&](const st::Hold& h) { return is_asking(h.holder); }) > 0;
  if (mode == AdmissionMode::paused) {
    // A gated member's hello names nothing of its own: the reason names the member twice.
    const std::string from = asking.kind == core::sync::Requester::Kind::member
                                 ? asking_text
                                 : holder_text(core::sync::Requester::of_client(
                                       std::string(client_id)));
    st::Hold mine;
    mine.holder = asking_text;
    mine.reason = fmt::format("merovane-panic: {} (from {} as {})", reason, from, asking_text);
    mine.set_at_ts = now;
    holds.push_back(std::move(mine));
    st::store_holds(s, std::move(holds), asking_text, now);
    if (auto unsaved = save_or_warn(paths, s, "SetAdmission(Paused): state save failed")) {
      return {std::nullopt, std::move(unsaved)};
    }
    append_audit_line(audit, "admission-off", client_id, "-", reason);
    return {};
  }
  if (held_pause) {
    st::store_holds(s, holds, asking_text, now);
    if (auto unsaved = save_or_warn(paths, s, "SetAdmission(Open): state save failed")) {
      return {std::nullopt, std::move(unsaved)};
    }
  }
  const bool held_drain = jobs.lift_drain(asking_text);
  // The machine's resume lifts every drain set before its write of the switch, and only the
  // owner at the machine tells the daemon that it was.
  std::vector<std::string> lifted_for_machine;
  if (asker.at_machine && resumed_at_machine(s)) {
    lifted_for_machine = jobs.lift_drains_before(s.epoch);
  }
  if (held_pause || held_drain || !lifted_for_machine.empty()) {
    // Lifting is told as setting was.
    append_audit_line(audit, "admission-open", client_id, "-",
                      lifted_for_machine.empty()
                          ? std::string(reason)
                          : fmt::format("{} - lifts the drain set by {}, since the switch was "
                                        "set at the machine",
                                        reason, holders_text(lifted_for_machine)));
  }
  // A daemon on its way out takes no work whatever is lifted: the open must not pass for one
  // that lets work in.
  if (std::optional<jobs::StartRefusal> stopping = jobs::restarting_refusal(jobs)) {
    append_audit_line(audit, "admission-open-refused", client_id, "-", "restarting");
    return {std::move(stopping->message), std::nullopt};
  }
  // What still keeps work out is someone else's: named, never lifted here.
  std::vector<std::string> others;
  for (const jobs::DrainHold& d : jobs.drains()) others.push_back(d.holder);
  for (const st::Hold& h : holds) others.push_back(holder_text(holder_of(h.holder)));
  if (!others.empty()) {
    const std::string named = holders_text(others);
    append_audit_line(audit, "admission-open-refused", client_id, "-",
                      fmt::format("set by {}", named));
    // For a person each holder stays one, whatever commas its name holds.
    return {fmt::format("this was set by {} - it lifts from their machine, when their update "
                        "ends, or at this box",
                        shown_text(core::text::name_list(holders_named(others)),
                                   kMaxPeerNameBytes * 4)),
            std::nullopt};
  }
  if (!st::machine_refuses(s, now)) return {};
  append_audit_line(audit, "admission-open-refused", client_id, "-", "local veto");
  return {std::string(
              "the pause was set AT this box - resume it there (`merovaned resume`): no client can "
              "lift it"),
          std::nullopt};
}

}  // namespace merovane::agent::serve
