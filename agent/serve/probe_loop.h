#pragma once
// The host probe: the slow figures of the machine, measured every 600 s.

#include <chrono>
#include <filesystem>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/host/host_probe.h"
#include "agent/serve/context.h"
#include "core/sync/notifier.h"

namespace merovane::agent::serve {

/// Stores each figure the probe yielded into its cell; a missing one leaves its cell alone.
void store_probe(HostGauges& gauges, const host::HostProbe& probe);

/// Measurements begun by changes of the state folder are at least this far apart.
inline constexpr std::chrono::seconds kRemeasureSpacing{10};

/// The time by which the probe loop spaces its measurements: the steady clock in the daemon,
/// one that a test moves by hand in tests.
class SpacingClock {
 public:
  virtual ~SpacingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  /// Completes once `now()` has reached `at`.
  virtual asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) = 0;
};

/// The steady clock, waited on with a timer of the loop's executor.
std::shared_ptr<SpacingClock> steady_spacing_clock();

/// Every 600 s, and after each bump of `shrunk` (a job ended, a sweep or a leftover's removal
/// changed the state folder), at most once per `spacing` of `clock` (tests shorten it or move
/// the clock): probes the file system and size of `state_dir`, the machine's memory and its
/// usable processors on the blocking pool, into `disk_total`, `merovane_kb`, `mem_total` and
/// `cpu_cores`. One loop measures, so a measurement begun before a sweep never stores its figure
/// after the one taken since.
asio::awaitable<void> probe_loop(std::filesystem::path state_dir,
                                 std::shared_ptr<HostGauges> gauges,
                                 std::shared_ptr<core::sync::Notifier> shrunk,
                                 std::chrono::milliseconds spacing = kRemeasureSpacing,
                                 std::shared_ptr<SpacingClock> clock = steady_spacing_clock());

}  // namespace merovane::agent::serve
