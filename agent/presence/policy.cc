/*
 * Turns one sample and the owner's knobs into a verdict in a single pass. Idle time is worked out
 * first, because the person's kind, the quiet time needed and the policy gate all depend on it.
 * Hard conditions are collected apart from that gate, so no policy can waive them, and a claim
 * needs both sides to pass. A missing thermal, power, memory or cpu reading counts as a hard
 * condition.
 */
#include "agent/presence/policy.h"

#include <algorithm>

#include <fmt/format.h>

namespace merovane::agent::presence {

namespace {

constexpr double kOrdinaryQuietSecs = 300.0;
constexpr double kWatchingQuietSecs = 120.0;
constexpr double kLockedQuietSecs = 30.0;
// Being away and being claimable are separate thresholds. At 100 s idle an unlocked person with no
// display assertion is already away, yet Auto still answers "quiet 100s of 300s needed".
constexpr double kIdleAwaySecs = 60.0;
// Local input idle for this much longer than the console means someone works remotely.
constexpr double kRemoteMarginSecs = 2.0;

}  // namespace

Verdict decide(const Signals& s, const PolicyInputs& in) {
  Verdict v;

  // 1. How long the person has been idle, and whether they work through a remote session.
  std::optional<double> idle;
  bool remote = false;
  if (s.input_idle_secs && s.console_idle_secs) {
    // The more recent of the two activities counts. With input idle 10 s and console idle 3 s,
    // idle is 3 and the 7 s gap exceeds the margin, so the session is remote.
    idle = std::min(*s.input_idle_secs, *s.console_idle_secs);
    remote = *s.input_idle_secs - *s.console_idle_secs > kRemoteMarginSecs;
  } else if (s.input_idle_secs) {
    idle = s.input_idle_secs;
  } else if (s.console_idle_secs) {
    idle = s.console_idle_secs;
  }
  // A locked console says nothing about someone working remotely, so the lock is ignored for them.
  const bool locked_here = s.locked && !remote;

  // 2. The person.
  if (!idle) {
    v.kind = PresenceKind::kActive;
    v.present = true;
    v.note = "presence probe failed - assuming PRESENT";
  } else if (locked_here) {
    v.kind = PresenceKind::kAway;
    v.present = false;
  } else if (*idle >= kIdleAwaySecs) {
    if (s.assertion) {
      v.kind = PresenceKind::kWatching;
      v.present = true;
      v.note = "display held awake (watching, not typing)";
    } else {
      v.kind = PresenceKind::kAway;
      v.present = false;
    }
  } else {
    v.kind = PresenceKind::kActive;
    v.present = true;
    v.note = fmt::format("input {:.0f}s ago{}{}", *idle, remote ? " via remote session" : "",
                         s.console_user ? fmt::format(" (console: {})", *s.console_user) : "");
  }

  // 3. The quiet time this person needs before the machine is claimed.
  double needed = in.quiet_secs ? std::max(*in.quiet_secs, kOrdinaryQuietSecs) : kOrdinaryQuietSecs;
  // The owner's quiet_secs can only lengthen the ordinary wait: 120 still gives 300, while 600
  // gives 600. The watching and locked times then replace that result outright, whatever the owner
  // set.
  if (v.kind == PresenceKind::kWatching) needed = kWatchingQuietSecs;
  if (locked_here) needed = kLockedQuietSecs;

  // 4. The presence gate of the owner's policy.
  std::optional<std::string> gate_reason;
  bool quiet_ok = false;
  auto window_text = [&] {
    return fmt::format("reserved window ({}) - not claiming",
                       in.window_reason ? *in.window_reason : core::config::kOwnersHours);
  };
  switch (in.policy) {
    case PresencePolicy::Auto:
    case PresencePolicy::Strict:
      if (in.in_window) {
        gate_reason = window_text();
      } else if (!idle) {
        gate_reason = "presence probe failed - not claiming";
      } else if (*idle >= needed) {
        quiet_ok = true;
      } else {
        gate_reason = fmt::format("quiet {:.0f}s of {:.0f}s needed - claiming soon", *idle, needed);
      }
      break;
    // Share skips the idle test, so a failed presence probe does not block it, but a reserved
    // window still does. Ignore below skips the window as well.
    case PresencePolicy::Share:
      if (in.in_window) {
        gate_reason = window_text();
      } else {
        quiet_ok = true;
      }
      break;
    case PresencePolicy::Ignore:
      quiet_ok = true;
      break;
  }

  // 5. Hard conditions: the same under every policy, reported in this order.
  std::vector<std::string> hard;
  if (!s.thermal_known) {
    hard.push_back("thermal probe failed - not claiming");
  } else if (s.thermal_level >= 3) {
    hard.push_back(
        fmt::format("thermal pressure level {} - suspending and not claiming", s.thermal_level));
  }
  if (s.power == PowerSource::kBattery) {
    hard.push_back("on battery power - never eligible");
  } else if (s.power == PowerSource::kUnprobed) {
    hard.push_back("power probe failed - not claiming");
  }
  if (!s.memory_level) {
    hard.push_back("memory probe failed - not claiming");
  } else if (*s.memory_level >= 2) {
    hard.push_back(
        fmt::format("memory pressure level {} - the one honest hard gate", *s.memory_level));
  }
  if (!s.cpu_level) {
    hard.push_back("cpu probe failed - not claiming");
  } else if (*s.cpu_level >= 2) {
    hard.push_back(fmt::format("cpu contention level {} - the box is saturated, not claiming",
                               *s.cpu_level));
  }

  // 6. Flags.
  const bool warm = s.thermal_known && s.thermal_level == 2;
  v.hard_gate = !hard.empty();
  v.claimable = quiet_ok && !v.hard_gate;
  v.freeze = s.thermal_known && s.thermal_level >= 3;
  // Under Ignore a person's presence does not lower the priority of jobs, only heat does.
  v.demote = in.policy == PresencePolicy::Ignore ? warm : (v.present || warm);
  if (gate_reason) v.reasons.push_back(std::move(*gate_reason));
  for (auto& r : hard) v.reasons.push_back(std::move(r));
  return v;
}

}  // namespace merovane::agent::presence
