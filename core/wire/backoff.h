#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace merovane::core::wire {

using Duration = std::chrono::nanoseconds;

/// `d` scaled by a factor drawn uniformly from [1 - j, 1 + j); exactly `d` when `j` is 0 (then
/// nothing is drawn). Negative or not-a-number results become 0. Draws 64-bit numbers from
/// `draw` and keeps their top 53 bits.
Duration apply_jitter(Duration d, double j, const std::function<std::uint64_t()>& draw);
/// The same with a per-thread generator seeded from the operating system's entropy.
Duration apply_jitter(Duration d, double j);

/// Spaces out reconnect attempts: each wait is jittered around the current delay, held between
/// `floor` and `max`, and the delay grows by `multiplier` for the next call. One backoff belongs
/// to one supervising task.
struct ExponentialBackoff {
  Duration current = std::chrono::seconds(2);     ///< the delay the next call jitters
  double multiplier = 1.5;                        ///< growth per call
  double jitter = 0.2;                            ///< relative spread of each wait
  Duration initial = std::chrono::seconds(2);     ///< where a fresh backoff starts
  Duration max = std::chrono::seconds(60);        ///< ceiling of waits and of `current`
  Duration floor = std::chrono::milliseconds(50); ///< lower bound of waits
  std::uint32_t attempts = 0;                     ///< waits handed out

  /// A link that stayed up longer than this restarts its backoff.
  static constexpr Duration kStableUptime = std::chrono::seconds(60);

  /// The next wait; grows `current` and counts the attempt.
  Duration next_delay();
  /// As next_delay, drawing the jitter from `draw`.
  Duration next_delay(const std::function<std::uint64_t()>& draw);

  /// Called when a link or session ends: one that had stayed up for more than a minute restarts
  /// the backoff at its initial delay (the same as building it afresh).
  void link_ended(Duration uptime);
};

}  // namespace merovane::core::wire
