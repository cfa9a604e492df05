/*
 * Turns the raw fields of a worker into the short words, tones and captions of a tray line.
 * MachineStatusModel::of tests the possible states in a fixed order and returns at the first that
 * holds. For a lost link it builds a DownReasonModel, whose kind picks the sentence and whose
 * heartbeat age adds the last contact. The local-network gate is worked out apart from this and
 * reaches the status as a plain flag. Nothing is kept between calls, so they may come in any
 * order.
 */
#include "menubar/window_models.h"

#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/platform_words.h"

namespace merovane::menubar {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Separators in a row or at either end yield no piece, so "10..0.1" split at '.' gives three
// pieces. The views point into `text` and must not outlive its storage.
std::vector<std::string_view> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // `pos` may equal the size after a trailing separator; that pass adds nothing and moves `pos`
  // past the end, which stops the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

/// A signed decimal number within 64 bits: an optional sign, then digits only.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so one plus is removed first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+' || (text[0] == '-' && text.size() > 1 && text[1] == '-')) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The pointer check refuses trailing text such as "10x"; the error code covers text without
  // digits and values beyond 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string plural(std::uint64_t n, std::string_view word) {
  std::string out = std::to_string(n) + " " + std::string(word);
  if (n != 1) out += "s";
  return out;
}

}  // namespace

// A known `down_fault` decides alone. With none, or an unknown one, the reason text is searched in
// lower case and the first match wins, so the order of the tests is part of the result.
DownReasonModel::Kind DownReasonModel::kind() const {
  if (down_fault) {
    if (*down_fault == "daemon") return Kind::daemon_down;
    if (*down_fault == "sshd") return Kind::ssh_unreachable;
    if (*down_fault == "spoken") return Kind::build_skew;
    if (*down_fault == "away") return Kind::no_answer;
    if (*down_fault == "ordinary") return Kind::link_dropped;
  }
  const std::string t = lower(down_reason.value_or(""));
  // Must stay ahead of the "connect" prefix test below, which "connecting" would also pass.
  if (t.starts_with("connecting")) return Kind::connecting;
  if (contains(t, "proto")) return Kind::build_skew;
  if (contains(t, "version")) return Kind::build_skew;
  if (contains(t, "peer closed")) return Kind::daemon_down;
  if (contains(t, "daemon not reachable")) return Kind::daemon_down;
  if (contains(t, "relay")) return Kind::daemon_down;
  // Tested before the "connect" prefix, so "connect timed out" gives no_answer and not
  // ssh_unreachable.
  if (contains(t, "timed out")) return Kind::no_answer;
  if (t.starts_with("connect")) return Kind::ssh_unreachable;
  if (contains(t, "ssh")) return Kind::ssh_unreachable;
  return Kind::link_lost;
}

std::string_view DownReasonModel::kind_text(Kind kind) {
  switch (kind) {
    case Kind::daemon_down: return "worker program not running";
    case Kind::ssh_unreachable: return "unreachable over ssh";
    case Kind::build_skew: return "build skew - one side must update";
    case Kind::connecting: return "connecting\u2026";
    case Kind::no_answer: return "no answer - asleep, off, or out of reach";
    case Kind::link_lost: return "lost";
    case Kind::link_dropped: return "link dropped - reconnecting";
  }
  return "lost";
}

std::string DownReasonModel::caption() const {
  Kind k = kind();
  if (k == Kind::connecting) return std::string(kind_text(k));
  std::string out(kind_text(k));
  if (last_hb_age_ms) out += " \u00b7 last heard " + ago(*last_hb_age_ms);
  return out;
}

// 59999 ms gives "59 s ago" and 60000 ms "1 min ago". Hours are the largest unit, so two days read
// "48 h ago".
std::string DownReasonModel::ago(std::uint64_t ms) {
  if (ms < 60000) return std::to_string(ms / 1000) + " s ago";
  if (ms < 3600000) return std::to_string(ms / 60000) + " min ago";
  return std::to_string(ms / 3600000) + " h ago";
}

bool LocalNetworkGateModel::is_lan_host(std::string_view host) {
  auto at = split_nonempty(host, '@');
  // The emptiness checks guard back() and front(), which are undefined on an empty vector; a host
  // of "" or "@" yields no pieces.
  if (!at.empty()) host = at.back();
  auto colon = split_nonempty(host, ':');
  if (!colon.empty()) host = colon.front();
  if (host.ends_with(".local")) return true;
  auto parts = split_nonempty(host, '.');
  if (parts.size() != 4) return false;
  auto a = parse_signed(parts[0]);
  auto b = parse_signed(parts[1]);
  if (!a || !b) return false;
  if (*a == 10) return true;
  if (*a == 172 && *b >= 16 && *b <= 31) return true;
  return *a == 192 && *b == 168;
}

bool LocalNetworkGateModel::reads_as_no_route() const {
  const std::string t = lower(down_reason.value_or(""));
  return contains(t, "no route to host") || contains(t, "host is down");
}

bool LocalNetworkGateModel::lan_blocked() const {
  return host && is_lan_host(*host) && reads_as_no_route() && another_worker_live_off_lan;
}

MachineStatusModel MachineStatusModel::of(const WorkerView& w, bool mirror_stale,
                                          bool fleet_away, bool lan_blocked) {
  using T = Tone;
  const std::string_view here = core::platform::kPlatform.this_computer;
  if (mirror_stale) return {"unknown", T::neutral, "state unknown - the mirror has not answered"};
  // A disabled row is never linked, so its link always reads "lost": the choice to disable it
  // must speak before the link does, or a deliberate pause shows as a red fault.
  if (!w.enabled) {
    return {"paused", T::attention,
            fmt::format("paused from {} - new work only, running jobs untouched", here)};
  }
  // An absent fleet or a barred local network explains the loss without blaming the machine, so
  // both are tested before the red offline tone.
  if (w.link == "lost") {
    if (fleet_away) return {"out of reach", T::neutral, std::nullopt};
    if (lan_blocked) {
      return {"not allowed", T::attention,
              fmt::format("{} is not allowed to reach its local network - the machine is fine",
                          here)};
    }
    DownReasonModel down{"lost", w.down_reason, w.last_hb_age_ms, w.down_fault};
    return {"lost", T::offline, down.caption()};
  }
  if (w.link == "restarting") return {"restarting", T::settling, "restarting after an update"};
  if (w.link == "stale") return {"late", T::settling, "heartbeats late - the link is degrading"};
  if (w.veto && !w.veto->empty()) return {"paused", T::attention, "paused at the machine"};
  if (w.backoff_secs) {
    return {"backing off", T::attention,
            "backing off (" + std::to_string(*w.backoff_secs) + "s) after a failure"};
  }
  if (w.leased_by && !w.leased_by->empty()) {
    return {"reserved", T::attention, "reserved by " + *w.leased_by};
  }
  // An unknown `claimable` counts as true here, while an explicit false skips to "held" even with
  // jobs running. Two jobs on four slots give the label "2 jobs" and the detail "2 of 4 slots in
  // use".
  if ((!w.claimable || *w.claimable) && w.jobs_running && *w.jobs_running != 0) {
    std::uint32_t n = *w.jobs_running;
    std::string detail = std::to_string(n);
    if (w.slots) detail += " of " + plural(*w.slots, "slot");
    detail += " in use";
    return {plural(n, "job"), T::working, detail};
  }
  // Has to come before the next line, which dereferences the optional.
  if (!w.claimable) return {"connected", T::neutral, std::nullopt};
  if (*w.claimable) return {"ready", T::idle, std::nullopt};
  return {"held", T::attention,
          w.reasons.empty() ? std::string("not taking work right now") : w.reasons.front()};
}

std::string version_of(std::string_view build) {
  auto plus = build.find('+');
  std::string_view head = plus == std::string_view::npos ? build : build.substr(0, plus);
  if (!head.empty()) return std::string(head);
  // Split at most once, empty pieces dropped: a leading "+" leaves what follows it.
  if (plus != std::string_view::npos && plus + 1 < build.size()) {
    return std::string(build.substr(plus + 1));
  }
  // Reached with "" and "+" alone, which are returned unchanged.
  return std::string(build);
}

}  // namespace merovane::menubar
