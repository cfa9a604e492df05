#pragma once
// Jobs nobody watches: when a connection ends, each job it was streaming that was neither
// submitted detached nor detached on request gets a watch; after the grace, a job that still has
// no watcher is stopped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"

namespace merovane::agent::serve {

inline constexpr std::uint64_t kDefaultOrphanGraceMs = 180000;

/// MEROVANE_ORPHAN_GRACE_MS as milliseconds (one leading "+" allowed); 180000 when it is absent
/// or not a plain unsigned number.
std::uint64_t orphan_grace_ms(const std::optional<std::string_view>& text);
/// The same from the environment.
std::uint64_t orphan_grace_ms_from_env();

/// Whether a released job gets an orphan watch: not detached either way, and still running.
bool orphan_candidate(const jobs::JobEntry& entry);

/// Starts a watch for every candidate among `released`.
void start_orphan_watches(const asio::any_io_executor& ex,
                          const std::vector<std::shared_ptr<jobs::JobEntry>>& released,
                          std::shared_ptr<jobs::JobTable> table, const AuditLog& audit,
                          const std::string& client_id, std::uint64_t grace_ms);

}  // namespace merovane::agent::serve
