#pragma once

#include <cstdint>
#include <vector>

#include "agent/jobs/job_table.h"
#include "agent/presence/presence_state.h"
#include "agent/serve/context.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// Reason texts a heartbeat adds to the presence reasons.
inline constexpr std::string_view kDegradedReason =
    "DEGRADED: unkillable job group; refusing new work";
inline constexpr std::string_view kRestartingReason = "restarting: draining running jobs";
inline constexpr std::string_view kDrainReason = "draining by request: finishing running jobs";

/// What a heartbeat reports beyond the job table and the presence state.
struct HeartbeatInputs {
  std::vector<proto::control::FabricEntry> fabric;
  std::vector<proto::control::RepoLoad> repos;
  std::uint64_t disk_free_kib = 0;
  std::uint64_t mem_free = 0;
  double load1 = 0;
  std::uint64_t disk_total_kib = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t merovane_kb = 0;
  std::uint32_t cpu_cores = 0;
};

/// Gathers the inputs: the repository load from the connection registry (running map, then
/// waiting map), the fabric entries (none without a table) and the host gauges.
HeartbeatInputs heartbeat_inputs(const ConnectionRegistry& registry,
                                 const fabric::FabricState* fabric, const HostGauges& gauges);

/// Builds heartbeat number `seq`. May end an expired drain (through `JobTable::is_draining`).
proto::control::Heartbeat build_heartbeat(std::uint64_t seq, jobs::JobTable& jobs,
                                          const presence::PresenceState& presence,
                                          HeartbeatInputs inputs, std::uint32_t slots);

/// What fit_heartbeat had to leave out.
struct HeartbeatCut {
  std::size_t fabric_left_out = 0;
  std::size_t repos_left_out = 0;
  bool any() const { return fabric_left_out > 0 || repos_left_out > 0; }
};

/// Makes a built heartbeat fit one frame: when it does not, leaves out fabric entries from the
/// end of the list, then repositories from the end, as few as it takes. (build_heartbeat has cut
/// every stored text already.)
HeartbeatCut fit_heartbeat(proto::control::Heartbeat& heartbeat);

}  // namespace merovane::agent::serve
