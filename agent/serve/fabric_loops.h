#pragma once
// The fabric's work on the daemon's runtime: the two fabric loops, the probe task a fabric_up
// starts, and the fabric step of a job's admission.
//
//   spawn_loop(ex, fabric_band_loop(fabric, kFabricBandPeriod));
//   spawn_loop(ex, fabric_lost_watch(fabric, jobs, fabric_sweep_period_from_env()));

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/fabric/fabric_state.h"
#include "agent/jobs/job_table.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// How often the band sweep looks at the fabric.
inline constexpr std::chrono::milliseconds kFabricBandPeriod{5000};
inline constexpr std::uint64_t kDefaultFabricSweepMs = 30000;

/// The fabric-lost watch's period: MEROVANE_FABRIC_SWEEP_MS as milliseconds (one leading "+"
/// allowed), 30000 when absent or not a plain number, at least 100.
std::chrono::milliseconds fabric_sweep_period(const std::optional<std::string_view>& text);
/// The same from the environment.
std::chrono::milliseconds fabric_sweep_period_from_env();

/// Every period: an unforced probe pass (slots not up, and up ones idle for the idle period).
asio::awaitable<void> fabric_band_loop(std::shared_ptr<fabric::FabricState> fabric,
                                       std::chrono::milliseconds period);

/// Every period, while some running job needs fabric services: a forced pass over those jobs'
/// slots, then each job whose own service is no longer up is stopped with the fabric-lost
/// quarantine.
asio::awaitable<void> fabric_lost_watch(std::shared_ptr<fabric::FabricState> fabric,
                                        std::shared_ptr<jobs::JobTable> jobs,
                                        std::chrono::milliseconds period);

/// One forced pass over every slot, then fabric_state with all entries on the connection.
asio::awaitable<void> fabric_up_task(std::shared_ptr<fabric::FabricState> fabric,
                                     core::wire::MuxHandle mux);

/// The stop reason of a job whose service was lost.
std::string fabric_lost_reason(std::string_view service, std::string_view why);

/// The admission step of a job that names fabric services: a forced pass over the job's own
/// slots (all clients' for a job without an air id), then the refusal text for the first
/// service that is not up; none admits.
asio::awaitable<std::optional<std::string>> fabric_admission(
    std::shared_ptr<fabric::FabricState> fabric, std::vector<std::string> names,
    std::optional<std::string> air_id);

}  // namespace merovane::agent::serve
