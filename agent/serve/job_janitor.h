#pragma once
// The sweep of finished jobs.

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"
#include "core/sync/notifier.h"

namespace merovane::agent::serve {

/// The janitor's period and how long it keeps what it sweeps.
struct JanitorSettings {
  /// How often it sweeps, the first time at start-up.
  std::chrono::milliseconds period = std::chrono::minutes(10);
  /// The newest delivered verdicts kept, each for at most `delivered_life_s`.
  std::size_t keep_delivered = 50;
  std::uint64_t delivered_life_s = 3600;
  /// Verdicts nobody received.
  std::uint64_t undelivered_life_s = 86400;
  /// Directories of the jobs folder the table does not know.
  std::uint64_t stray_life_s = 3600;
};

/// The defaults, with the test-only period and delivered life of core/test_overrides.h.
JanitorSettings janitor_settings_from_env();

/// Every period: sweeps finished jobs and stray directories off the blocking pool's threads;
/// after a sweep that removed something, bumps `swept` (the state folder has shrunk).
asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs, JanitorSettings settings,
                                  std::shared_ptr<core::sync::Notifier> swept);

}  // namespace merovane::agent::serve
