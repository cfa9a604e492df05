#pragma once
// The flags that decide whether the worker admits new jobs: drain, DEGRADED (with the group that
// caused it), background banding, restart, cooling. Atomics read and written directly by their
// owners (the dispatcher, the loops, the stopper); the drain note and the unkillable group sit
// behind locks of their own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::jobs {

/// The group that survived every kill and keeps the worker DEGRADED.
struct UnkillableGroup {
  std::string leader_start;
  pid_t pgid = 0;
  std::uint32_t pid = 0;
};

/// A client's drain: it keeps new jobs out until its holder lifts it, its deadline passes, or
/// the machine's `resume` (a write of the switch after it was set) lifts it.
struct DrainHold {
  std::string holder;            ///< the holder record: "member bob", or the client's name
  std::uint64_t deadline = 0;    ///< Unix seconds; 0 none
  std::uint64_t switch_epoch = 0;  ///< the epoch of `state.json` when it was set
};

class AdmissionFlags {
 public:
  /// True while any client's drain lasts; a drain whose deadline has passed ends here (logged
  /// once).
  bool is_draining();
  /// The drains in force, in the order they were set.
  std::vector<DrainHold> drains();
  /// Sets `drain`, in place of its holder's own when it held one.
  void hold_drain(DrainHold drain);
  /// Lifts the drain of `holder`; true when it held one in force.
  bool lift_drain(std::string_view holder);
  /// Lifts every drain set while `state.json` was at an epoch before `epoch`; their holders.
  std::vector<std::string> lift_drains_before(std::uint64_t epoch);

  std::optional<UnkillableGroup> unkillable() const;
  void set_unkillable(std::optional<UnkillableGroup> group);
  /// True when the group that made the worker DEGRADED is gone and DEGRADED was just cleared.
  bool unkillable_gone();

  std::atomic<bool> degraded{false};
  std::atomic<bool> background{true};
  std::atomic<bool> restarting{false};
  std::atomic<bool> cooling{false};

 private:
  /// Drops the drains whose deadline passed; called under drain_mu_.
  void end_passed_drains();

  mutable std::mutex drain_mu_;
  std::vector<DrainHold> drains_;
  mutable std::mutex unkillable_mu_;
  std::optional<UnkillableGroup> unkillable_;
};

}  // namespace merovane::agent::jobs
