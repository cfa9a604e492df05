#pragma once
// The daemon's name for the process-wide blocking pool, which lives in core so the coordinator
// shares it.

#include "core/sync/blocking.h"  // IWYU pragma: export

namespace merovane::agent::util {

using core::sync::blocking_pool;
using core::sync::post_blocking;
using core::sync::run_blocking;

}  // namespace merovane::agent::util
