#pragma once
// The rows of the jobs waiting for their pool, as the job list shows them.

#include <vector>

#include "agent/serve/connection_registry.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// The queued rows of the job list, sorted by pool, then position.
std::vector<proto::control::QueuedRow> queued_rows(const ConnectionRegistry& registry);

}  // namespace merovane::agent::serve
