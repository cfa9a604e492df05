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

namespace merovane::agent::jobs {

/// The group that survived every kill and keeps the worker DEGRADED.
struct UnkillableGroup {
  std::string leader_start;
  pid_t pgid = 0;
  std::uint32_t pid = 0;
};

class AdmissionFlags {
 public:
  /// True while a client's drain lasts; a drain whose deadline has passed ends here (logged once).
  bool is_draining();
  /// The drain's setter while draining; none otherwise.
  std::optional<std::string> drain_note();
  void set_drain_note(std::optional<std::string> note);

  std::optional<UnkillableGroup> unkillable() const;
  void set_unkillable(std::optional<UnkillableGroup> group);
  /// True when the group that made the worker DEGRADED is gone and DEGRADED was just cleared.
  bool unkillable_gone();

  std::atomic<std::uint64_t> drain_deadline{0};  ///< Unix seconds; 0 none
  /// The epoch of `state.json` when the drain was set: a later write of the switch at the
  /// machine outranks the drain.
  std::atomic<std::uint64_t> drain_switch_epoch{0};
  std::atomic<bool> degraded{false};
  std::atomic<bool> background{true};
  std::atomic<bool> restarting{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> cooling{false};

 private:
  mutable std::mutex note_mu_;
  std::optional<std::string> drain_note_;
  mutable std::mutex unkillable_mu_;
  std::optional<UnkillableGroup> unkillable_;
};

}  // namespace merovane::agent::jobs
