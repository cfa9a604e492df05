#pragma once
// Every period and limit of the coordinator's mirror in one value. The defaults are the ones the
// fleet runs with; tests hand shorter ones to the library, and the program reads
// MEROVANE_COORD_TEST_TIMING=fast, which divides every value by 20, so a test of the binary never
// sleeps for the real minutes.

#include <chrono>

#include "core/test_overrides.h"

namespace merovane::coord {

using Millis = std::chrono::milliseconds;

/// The heartbeat ages at which a frame calls a live link stale, then lost. Heartbeats come at
/// the workers' own pace, so the fast timing keeps these whole; MEROVANE_COORD_STALE_AFTER_MS and
/// MEROVANE_COORD_LOST_AFTER_MS shorten them for tests.
struct LinkAges {
  /// From this age on a live link is stale (the fleet counts whole seconds: 0 to 2 s is live).
  Millis stale_after = std::chrono::seconds(3);
  /// From this age on the link is lost: the worker's fresh values and its jobs leave the frame.
  Millis lost_after = std::chrono::seconds(15);

  /// The defaults, each replaced by its test override when that is set.
  static LinkAges from_env();
};

/// The test-only variable of the program; "fast" is its only value.
inline constexpr const char* kTestTimingEnv = core::test_env::kCoordTestTiming;

struct Timing {
  /// Pause between two reads of workers.toml.
  Millis registry_period = std::chrono::seconds(15);
  /// Limit on opening the byte stream of an ssh row.
  Millis connect_limit = std::chrono::seconds(20);
  /// Limit on the hello/welcome exchange.
  Millis handshake_limit = std::chrono::seconds(10);
  /// Silence after which a streaming link counts as lost (starts anew with every message).
  Millis silence_limit = std::chrono::seconds(10);
  /// A worker that keeps reporting running jobs has its job list asked again after this long.
  Millis job_list_refresh = std::chrono::seconds(5);
  /// Second look at an ssh relay's error words after the handshake closed without any.
  Millis relay_words_grace = std::chrono::milliseconds(150);

  /// Reconnect backoff: first delay, ceiling, floor.
  Millis backoff_initial = std::chrono::seconds(2);
  Millis backoff_max = std::chrono::seconds(60);
  Millis backoff_floor = std::chrono::milliseconds(50);
  /// A session that lasted longer than this restarts the backoff.
  Millis stable_link = std::chrono::seconds(60);
  /// A session shorter than this is a quick end.
  Millis quick_end = std::chrono::seconds(5);
  /// Wait after a quick refusal by the worker's sshd.
  Millis sshd_refused_wait = std::chrono::seconds(300);
  /// Wait while the worker is announced as restarting.
  Millis announced_wait = std::chrono::seconds(1);
  /// For this long after a link that had been up went down, waits are capped at `down_cap`.
  Millis down_cap_window = std::chrono::seconds(300);
  Millis down_cap = std::chrono::seconds(10);
  /// How often a long reconnect wait looks for a restart announcement.
  Millis announce_poll = std::chrono::seconds(1);

  /// Pause after a failed accept on the coordinator socket (out of descriptors, say).
  Millis accept_retry = std::chrono::milliseconds(100);

  /// Snapshot cadence of an app connection in focus, and out of it.
  Millis snapshot_focused = std::chrono::seconds(1);
  Millis snapshot_unfocused = std::chrono::seconds(10);
  /// A frame line the client has not taken within this long closes its connection.
  Millis snapshot_write_limit = std::chrono::seconds(20);
  /// When a frame calls a link stale and lost.
  LinkAges link_ages;

  /// Every value divided by `divisor` (at least 1 ms each).
  Timing scaled(int divisor) const;

  /// The defaults divided by 20, but for the connect, handshake and silence limits and the link
  /// ages.
  static Timing fast();

  /// The defaults, or `fast()` when MEROVANE_COORD_TEST_TIMING is "fast"; the link ages from
  /// `LinkAges::from_env`.
  static Timing from_env();
};

/// True when MEROVANE_COORD_TEST_TIMING is "fast": every wait of the program is divided by 20.
bool fast_test_timing();

}  // namespace merovane::coord
