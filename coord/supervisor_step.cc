/*
 * Turns one session end into the next supervisor state, a wait and a repair decision. Both public
 * overloads go through step_with and differ in where the backoff's jitter comes from. The state is
 * taken by value and handed back as `next`, which the caller must pass into the following call for
 * the counters to carry on.
 */
#include "coord/supervisor_step.h"

#include <utility>

namespace merovane::coord {

core::wire::ExponentialBackoff link_backoff(const Timing& timing) {
  core::wire::ExponentialBackoff b;
  b.current = timing.backoff_initial;
  b.initial = timing.backoff_initial;
  b.max = timing.backoff_max;
  b.floor = timing.backoff_floor;
  b.multiplier = 1.5;
  b.jitter = 0.2;
  b.attempts = 0;
  return b;
}

SupervisorState SupervisorState::fresh(const Timing& timing) {
  SupervisorState s;
  s.backoff = link_backoff(timing);
  return s;
}

Clock::duration quick_end_within(const Timing& timing, std::optional<Clock::duration> reach) {
  return Clock::duration(timing.quick_end) + reach.value_or(Clock::duration::zero());
}

namespace {

SupervisorStep step_with(SupervisorState s, const SessionEnd& end, const Timing& t,
                         const std::function<core::wire::Duration(core::wire::ExponentialBackoff&)>&
                             next_delay) {
  // Runs before the counting below, so the end of a link that was up opens a new outage with
  // attempts at 1 and a full repair budget.
  if (end.was_up) {
    s.down_since = end.now;
    s.outage.reset();
    s.repair_attempts = 0;
  }
  if (!s.outage) {
    s.outage = Outage{end.now, end.announced ? "announced" : "unexplained", 1};
  } else {
    ++s.outage->attempts;
  }
  if (end.length > t.stable_link) s.backoff = link_backoff(t);
  if (end.reached_in) s.reach = end.reached_in;
  // Uses the reach updated just above, so this session's own welcome time counts: with quick_end 5
  // s and a welcome after 3 s, an end at 7 s is quick.
  const bool quick = end.length < quick_end_within(t, s.reach);
  s.quick_ends = quick ? s.quick_ends + 1 : 0;

  SupervisorStep out;
  // Repairs pass at counts 0, 1 and 2, so an outage gets at most three, and the third reports the
  // budget as spent.
  if (quick && s.quick_ends >= 2 && !end.announced &&
      (end.kind == LinkKind::daemon || end.kind == LinkKind::ordinary) && s.repair_attempts <= 2) {
    out.repair = true;
    ++s.repair_attempts;
    out.repair_budget_spent = s.repair_attempts > 2;
  }

  if (end.announced) {
    out.wait = t.announced_wait;
  } else if (quick && end.kind == LinkKind::sshd) {
    out.wait = t.sshd_refused_wait;
  } else {
    Clock::duration d = next_delay(s.backoff);
    // Limits the returned wait alone; the backoff in the state is not set back by the cap.
    if (s.down_since && end.now - *s.down_since < t.down_cap_window && d > t.down_cap) {
      d = t.down_cap;
    }
    out.wait = d;
  }
  out.next = std::move(s);
  return out;
}

}  // namespace

SupervisorStep supervisor_step(SupervisorState state, const SessionEnd& end, const Timing& timing,
                               const std::function<std::uint64_t()>& draw) {
  return step_with(std::move(state), end, timing,
                   [&draw](core::wire::ExponentialBackoff& b) { return b.next_delay(draw); });
}

SupervisorStep supervisor_step(SupervisorState state, const SessionEnd& end, const Timing& timing) {
  return step_with(std::move(state), end, timing,
                   [](core::wire::ExponentialBackoff& b) { return b.next_delay(); });
}

}  // namespace merovane::coord
