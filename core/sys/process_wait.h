#pragma once
// Waiting for a child without holding a thread: the event loop watches the child's process
// descriptor, which turns readable when the child ends.

#include <asio/awaitable.hpp>

#include "core/sys/process.h"

namespace merovane::core::sys {

/// Suspends until `child` has ended, then waits for it as `Child::wait` does with `reap` (which
/// no longer blocks). `child` must outlive the wait. Cancelling the awaiting task leaves the
/// child as it was.
asio::awaitable<SysResult<int>> async_wait(Child& child, Reap reap = Reap::now);

}  // namespace merovane::core::sys
