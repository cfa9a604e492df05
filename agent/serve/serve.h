#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "agent/serve/context.h"
#include "core/state/clock.h"

namespace merovane::agent::serve {

/// The threads that run the daemon's runtime. Two keep one busy connection from holding up the
/// others; more only add cross-thread wake-ups to every chunk a job streams.
inline constexpr unsigned kRuntimeThreads = 2;

/// The body of `serve`: claims the home, builds the shared objects, starts the process threads
/// and loops, then accepts connections for ever. Returns only with the text of a start-up
/// refusal or failure; the process otherwise ends through the SIGTERM drain (status 0). Jobs
/// start with the file mode creation mask `job_umask`, whatever the daemon's own.
asio::awaitable<std::string> run_serve(mode_t job_umask);

/// Narrows the process's file mode creation mask to owner-only, then runs `run_serve` with the
/// mask it found (its user's, for the jobs) on a multi-threaded runtime; gives its error text.
std::string run_serve_blocking();

/// Job ids as a log field names them: the first 16 joined by ", ", then " and N more".
std::string named_jobs(const std::vector<std::string>& ids);

/// Names the sender of a terminating signal: "unknown sender" when the kernel gave none.
std::string signal_sender_text(std::optional<std::pair<std::int64_t, std::uint32_t>> pid_uid);

/// The fabric port band: MEROVANE_FABRIC_BAND ("low-high", low below high), else a 32-port band
/// from 47200 chosen by a digest of the home when MEROVANE_HOME is set, else the configured band.
std::pair<std::uint16_t, std::uint16_t> resolve_fabric_band(
    const core::paths::Paths& paths, std::uint16_t configured_low, std::uint16_t configured_high,
    const std::optional<std::string>& band_text, bool merovane_home_set);

/// Wall-clock Unix milliseconds; 0 before 1970.
using core::state::now_ms;

}  // namespace merovane::agent::serve
