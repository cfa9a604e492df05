#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/fabric/fabric_state.h"
#include "agent/host/census.h"
#include "agent/jobs/job_table.h"
#include "agent/jobs/job_waiter.h"
#include "agent/jobs/requirements.h"
#include "agent/presence/sampler.h"
#include "agent/serve/audit_log.h"
#include "agent/util/notifier.h"
#include "agent/workspace/fifo_semaphore.h"
#include "agent/workspace/manager.h"
#include "core/paths.h"

namespace merovane::core::state {
struct HomeFiles;
}

namespace merovane::agent::serve {

/// Host figures that loops measure and heartbeats report; 0 until known. Each cell has one
/// writing loop; readers load relaxed.
struct HostGauges {
  std::atomic<std::uint64_t> disk_free{0};    ///< KiB available on the home's file system
  std::atomic<std::uint64_t> mem_free{0};     ///< bytes (MemAvailable)
  std::atomic<std::uint64_t> load1{0};        ///< one-minute load times 1000
  std::atomic<std::uint64_t> disk_total{0};   ///< KiB of the state directory's file system
  std::atomic<std::uint64_t> mem_total{0};    ///< bytes (MemTotal)
  std::atomic<std::uint64_t> merovane_kb{0};  ///< KiB used by the state directory
  std::atomic<std::uint64_t> cpu_cores{0};
};

/// A repository whose pool holds a started or parked job.
struct RunningEntry {
  std::string job_id;
  std::optional<std::string> air_id;
  std::uint64_t since_ms = 0;
};

/// The sending side of a waiting job's cancel signal: nothing is ever sent; dropping it (removing
/// the waiting record) raises the cancel its waiter's waits name.
class CancelSender {
 public:
  CancelSender() : signal_(std::make_shared<workspace::WaitCancel>()) {}
  ~CancelSender() {
    if (signal_) signal_->cancel();
  }
  CancelSender(CancelSender&& o) noexcept = default;
  CancelSender& operator=(CancelSender&&) = delete;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  /// The receiving side, for the waiter.
  std::shared_ptr<workspace::WaitCancel> receiver() const { return signal_; }

 private:
  std::shared_ptr<workspace::WaitCancel> signal_;
};

/// A job waiting for its workspace claim, as the job list shows it.
struct WaitingEntry {
  std::string repo;
  std::string argv0;
  std::string client;  ///< the requester name
  std::uint64_t queued_ms = 0;
  std::shared_ptr<CancelSender> cancel;  ///< held only here: erasing the record cancels
  std::uint64_t token = 0;  ///< the submission that made it (a later one of the id has its own)
};

/// A reservation the queue waiter holds for a dequeued job until its client submits again:
/// slot, permit, shared lease and the running entry, given back together when dropped.
struct ParkedEntry {
  std::string repo;
  std::string requester;
  std::uint64_t token = 0;  ///< the submission it was parked for, as in its waiting record
  jobs::PoolLease reservation;
};

/// The connection registry shared by every connection: each map behind its own lock. Lock order:
/// running before waiting; parked before running; waiting is never held while parked is taken.
struct ConnectionRegistry {
  std::mutex running_mu;
  std::map<std::string, RunningEntry> running;  ///< by repository
  std::mutex waiting_mu;
  std::map<std::string, WaitingEntry> waiting;  ///< by job id
  std::mutex parked_mu;
  std::map<std::string, ParkedEntry> parked;    ///< by job id
};

/// Checks a job's tool requirements: the refusal text of the first one not met.
using RequirementCheck = std::function<std::optional<std::string>(
    const std::vector<std::string>& entries, const jobs::RequirementContext& context)>;

/// What every connection task shares with the serve body.
struct ServeShared {
  core::paths::Paths paths;
  std::shared_ptr<jobs::JobTable> jobs;
  std::optional<presence::PresenceReceiver> presence;
  std::shared_ptr<util::Watch<host::Census>> census;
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
  /// How long a dequeued job's reservation waits for its client's new submission.
  std::chrono::milliseconds park{std::chrono::seconds(30)};
};

}  // namespace merovane::agent::serve
