#pragma once
// The reconnect policy of one worker's link supervisor as a pure function: given the
// supervisor's state and how the last session ended, the next state, how long to wait before the
// next session, and whether to try a daemon repair. The supervisor task only runs sessions,
// records their ends and sleeps; every decision is made here, so a table test covers it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "coord/live_map.h"
#include "coord/timing.h"
#include "core/wire/backoff.h"

namespace merovane::coord {

/// The outage a worker's link is in: since when, whether it began with an announced restart,
/// and how many link ends it has counted.
struct Outage {
  Clock::time_point since{};
  std::string cls;  ///< "announced" or "unexplained"
  std::uint32_t attempts = 0;
  friend bool operator==(const Outage&, const Outage&) = default;
};

struct SupervisorState {
  core::wire::ExponentialBackoff backoff;
  std::optional<Outage> outage;
  /// When a link that had been up last went down.
  std::optional<Clock::time_point> down_since;
  /// Consecutive sessions that ended quickly.
  std::uint32_t quick_ends = 0;
  /// Daemon repairs tried in the current outage.
  std::uint32_t repair_attempts = 0;
  /// How long the link last took to be welcomed by its worker: a session counts as quick when
  /// it ended within `quick_end` of that, so that a loaded machine, whose ssh takes longer, still
  /// sees its quick ends.
  std::optional<Clock::duration> reach;

  /// The initial state, with the backoff of `timing`.
  static SupervisorState fresh(const Timing& timing);
};

/// A fresh backoff with `timing`'s delays (multiplier 1.5, jitter 0.2).
core::wire::ExponentialBackoff link_backoff(const Timing& timing);

/// How the last session ended, as the supervisor saw it.
struct SessionEnd {
  Clock::duration length{};
  LinkKind kind = LinkKind::ordinary;
  /// The session had received a heartbeat since the previous link end.
  bool was_up = false;
  /// The worker is announced as restarting in runtime.json.
  bool announced = false;
  Clock::time_point now{};
  /// How long the session took to be welcomed; none when it never was.
  std::optional<Clock::duration> reached_in;
};

struct SupervisorStep {
  SupervisorState next;
  Clock::duration wait{};
  /// Hand this end to the daemon repair.
  bool repair = false;
  /// The repair budget of this outage is spent (counted with this end).
  bool repair_budget_spent = false;
};

/// The length under which a session counts as a quick end, for a link that last took `reach` to
/// be welcomed.
Clock::duration quick_end_within(const Timing& timing, std::optional<Clock::duration> reach);

/// The policy. `draw` feeds the backoff's jitter (64-bit numbers; the top 53 bits are used).
SupervisorStep supervisor_step(SupervisorState state, const SessionEnd& end, const Timing& timing,
                               const std::function<std::uint64_t()>& draw);
/// The same with the backoff's own random jitter.
SupervisorStep supervisor_step(SupervisorState state, const SessionEnd& end, const Timing& timing);

}  // namespace merovane::coord
