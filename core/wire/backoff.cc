/*
 * Computes jittered, growing waits between reconnect attempts. The arithmetic runs on seconds held
 * as doubles, and from_seconds brings results back to nanoseconds. next_delay takes its wait from
 * the current delay and then grows that delay; link_ended resets it after a long uptime.
 */
#include "core/wire/backoff.h"

#include <cmath>
#include <limits>
#include <random>

namespace merovane::core::wire {
namespace {

double seconds_of(Duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) +
         static_cast<double>((d - whole).count()) / 1e9;
}

Duration from_seconds(double x) {
  if (!(x > 0)) return Duration::zero();  // negative, zero or not a number
  // Converting a double beyond the 64-bit range is undefined, so huge values and infinity saturate
  // here.
  if (x >= static_cast<double>(std::numeric_limits<Duration::rep>::max()) / 1e9) {
    return Duration::max();
  }
  const double whole = std::floor(x);
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) +
         Duration(static_cast<std::int64_t>(std::llround((x - whole) * 1e9)));
}

std::uint64_t thread_draw() {
  thread_local std::mt19937_64 rng([] {
    std::random_device dev;
    return (std::uint64_t{dev()} << 32) | dev();
  }());
  return rng();
}

}  // namespace

Duration apply_jitter(Duration d, double j, const std::function<std::uint64_t()>& draw) {
  if (j == 0.0) return d;
  // 53 bits fit a double exactly, so u lies in [0, 1); d = 2 s with j = 0.2 gives 1.6 s up to
  // about 2.4 s.
  const double u = static_cast<double>(draw() >> 11) * 0x1p-53;
  return from_seconds(seconds_of(d) * (1.0 - j + 2.0 * j * u));
}

Duration apply_jitter(Duration d, double j) { return apply_jitter(d, j, thread_draw); }

Duration ExponentialBackoff::next_delay() { return next_delay(thread_draw); }

Duration ExponentialBackoff::next_delay(const std::function<std::uint64_t()>& draw) {
  Duration wait = apply_jitter(current, jitter, draw);
  current = from_seconds(std::min(seconds_of(current) * multiplier, seconds_of(max)));
  ++attempts;
  // Jitter can leave the bounds, as when 60 s becomes 72 s, so the wait is clamped after it; `max`
  // wins over `floor`.
  if (wait < floor) wait = floor;
  if (wait > max) wait = max;
  return wait;
}

void ExponentialBackoff::link_ended(Duration uptime) {
  if (uptime > kStableUptime) {
    current = initial;
    attempts = 0;
  }
}

}  // namespace merovane::core::wire
