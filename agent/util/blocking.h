#pragma once
#include "core/sync/blocking.h"  // IWYU pragma: export
namespace merovane::agent::util { using core::sync::blocking_pool; using core::sync::post_blocking; using core::sync::run_blocking; }  // NOLINT
