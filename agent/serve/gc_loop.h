#pragma once
// The gc loop: every period, the `[gc]` section of config.toml decides what the workspace
// collectors do (agent/workspace/gc.h), and each result goes to the audit log.
//
// Test-only override, read once at start like the loops' others (MEROVANE_FABRIC_SWEEP_MS,
// MEROVANE_EXIT_GRACE_S): MEROVANE_GC_PERIOD_MS, the loop's period in milliseconds (one leading
// "+" allowed; 300000 when absent or not a plain number; at least 100).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"
#include "agent/serve/context.h"
#include "core/state/home_files.h"
#include "agent/workspace/gc.h"
#include "agent/workspace/manager.h"
#include "core/paths.h"

namespace merovane::agent::serve {

inline constexpr std::uint64_t kDefaultGcPeriodMs = 300000;

/// The period from MEROVANE_GC_PERIOD_MS's text (see above).
std::chrono::milliseconds gc_period(const std::optional<std::string_view>& text);
/// The same from the environment.
std::chrono::milliseconds gc_period_from_env();

/// What a pass reads and acts on.
struct GcInputs {
  core::paths::Paths paths;
  AuditLog audit;                       ///< peer and air id unset
  std::shared_ptr<HostGauges> gauges;   ///< `disk_free` and `merovane_kb` decide a collection
  std::shared_ptr<workspace::WorkspaceManager> manager;
  std::shared_ptr<jobs::JobTable> jobs;  ///< no repack while any job runs
  std::shared_ptr<core::state::HomeFiles> files;      ///< config.toml as last read
};

/// "stood down: {} MB reclaimable vs {} MB needed; {} cache(s) still within the age floor"
std::string gc_stood_down_detail(const workspace::GcOutcome& outcome);
/// "reclaimed {} pool(s), {} young, {} busy"
std::string gc_reclaimed_detail(const workspace::GcOutcome& outcome);

/// One pass: repack (only while no job runs), untouched pools, leftovers, then a cache
/// collection when free space is below the floor or the state directory over its cap. Blocking:
/// run it on the blocking pool. An unreadable config.toml counts as the default `[gc]`.
void run_gc_pass(const GcInputs& inputs);

/// Runs a pass every `period` on the blocking pool, the first at once.
asio::awaitable<void> gc_loop(GcInputs inputs, std::chrono::milliseconds period);

}  // namespace merovane::agent::serve
