#pragma once
// The daily seal task: a seal pass at start and then every hour, each day it appends logged as
// "daily verdict sealed".
//
//   asio::co_spawn(ex, coord::daily_seal(paths), tel::log_panics());   // serve, once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

#include "core/paths.h"

namespace merovane::coord {

/// Settings of the seal task; the defaults are the coordinator's.
struct DailySealOptions {
  /// Wait after each pass.
  std::chrono::milliseconds period = std::chrono::hours(1);
  /// Finished days looked back over.
  std::uint64_t days_back = 7;
  /// The clock, in Unix seconds; default: the system clock.
  std::function<std::uint64_t()> now;
  /// Stop after this many passes; none: run for the life of the process.
  std::optional<std::uint64_t> rounds;
};

/// The task body. Passes run on the blocking pool; a pass that cannot read daily.jsonl (other
/// than its absence) logs one warning and appends nothing.
asio::awaitable<void> daily_seal(core::paths::Paths paths, DailySealOptions options = {});

}  // namespace merovane::coord
