#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/fabric/fabric_state.h"
#include "agent/host/census.h"
#include "agent/jobs/job_table.h"
#include "agent/jobs/job_waiter.h"
#include "agent/jobs/requirements.h"
#include "agent/presence/sampler.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/connection_registry.h"
#include "agent/serve/last_answers.h"
#include "agent/serve/status_snapshot.h"
#include "agent/serve/tasks_in_flight.h"
#include "agent/workspace/fifo_semaphore.h"
#include "agent/workspace/manager.h"
#include "core/paths.h"
#include "core/sync/stop_signal.h"
#include "core/sync/watch.h"

namespace merovane::core::state {
struct HomeFiles;
}

namespace merovane::agent::serve {

/// Host figures that loops measure and heartbeats report; 0 until known. Each cell has one
/// writing loop; readers load relaxed.
struct HostGauges {
  std::atomic<std::uint64_t> disk_free{0};    ///< KiB available on the home's file system
  /// Whether `disk_free` was measured: a full disk's 0 is a reading, not "not known yet".
  std::atomic<bool> disk_free_known{false};
  std::atomic<std::uint64_t> mem_free{0};     ///< bytes (MemAvailable)
  std::atomic<std::uint64_t> load1{0};        ///< one-minute load times 1000
  std::atomic<std::uint64_t> disk_total{0};   ///< KiB of the state directory's file system
  std::atomic<std::uint64_t> mem_total{0};    ///< bytes (MemTotal)
  std::atomic<std::uint64_t> merovane_kb{0};  ///< KiB used by the state directory
  std::atomic<std::uint64_t> cpu_cores{0};
};

/// Checks a job's tool requirements: the refusal text of the first one not met.
using RequirementCheck = std::function<std::optional<std::string>(
    const std::vector<std::string>& entries, const jobs::RequirementContext& context)>;

/// What every connection task shares with the serve body.
struct ServeShared {
  core::paths::Paths paths;
  std::shared_ptr<jobs::JobTable> jobs;
  std::optional<presence::PresenceReceiver> presence;
  std::shared_ptr<core::sync::Watch<std::optional<host::Census>>> census;
  /// Set once the census has its result, just before connections are welcomed with it.
  std::atomic<bool> census_over{false};
  /// When the census began (Unix seconds), for the snapshot of a daemon still starting.
  std::atomic<std::uint64_t> census_began{0};
  /// Set when the daemon stops: a census still running ends its login shell's group at once.
  std::shared_ptr<core::sync::StopSignal> census_stop = std::make_shared<core::sync::StopSignal>();
  std::shared_ptr<HostGauges> gauges;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<core::state::HomeFiles> files;  ///< config.toml and state.json as last read
  AuditLog audit;             ///< peer and air id unset
  std::shared_ptr<fabric::FabricState> fabric;  ///< the fabric table; null in tests without one
  RequirementCheck requirement_check = jobs::requirement_note;
  bool fabric_enabled = true;  ///< [fabric] enabled of the configuration read at start
  bool simulated = false;      ///< simulated presence signals are in force
  std::uint32_t slots = 1;     ///< concurrent job slots
  /// The pools, their leases and job slots: the one manager every workspace request, workspace
  /// job and the gc loop meet on. Null in tests without one (workspace requests are then
  /// refused).
  std::shared_ptr<workspace::WorkspaceManager> workspaces;
  /// The workspace tasks under way: the SIGTERM drain waits for them as for running jobs.
  std::shared_ptr<TasksInFlight> workspace_tasks = std::make_shared<TasksInFlight>();
  /// The submissions past their admission, until they are answered: the drain waits for them.
  std::shared_ptr<TasksInFlight> submissions = std::make_shared<TasksInFlight>();
  /// The live connections, for the drain's last answers.
  std::shared_ptr<LastAnswers> last_answers = std::make_shared<LastAnswers>();
  /// The writer of worker_runtime.json; null in tests that write none.
  std::shared_ptr<RuntimeSnapshotFile> snapshots;
  /// How long a dequeued job's reservation waits for its client's new submission.
  std::chrono::milliseconds park{std::chrono::seconds(30)};
  /// The period of every connection's heartbeats.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(1)};
};

}  // namespace merovane::agent::serve
