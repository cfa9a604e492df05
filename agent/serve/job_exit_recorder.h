#pragma once
// The "exit" audit line of a started job.

#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "agent/jobs/job_table.h"
#include "agent/serve/audit_log.h"

namespace merovane::agent::serve {

/// Writes the "exit" audit line of a started job once its outcome is published.
void spawn_job_exit_recorder(const asio::any_io_executor& ex,
                             std::shared_ptr<jobs::JobEntry> entry, AuditLog audit,
                             std::string client_id);

}  // namespace merovane::agent::serve
