#pragma once
// One app connection of coord.sock: a snapshot line at once, then one every second while the
// client is in focus and every ten seconds while it is not; the client's only line is the focus
// command. A client that stops taking lines is cut off after the write limit, and one that sends
// a line longer than kMaxClientLine is closed, so neither can hold the coordinator's memory or a
// task for ever.

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "coord/live_map.h"
#include "coord/serve.h"
#include "coord/timing.h"
#include "core/paths.h"

namespace merovane::coord {

/// The longest command line a client may send, line feed excluded.
inline constexpr std::size_t kMaxClientLine = 64 * 1024;

/// Serves one connection until the client goes, a write fails or stays blocked past the limit.
/// `map` must outlive the task. Runs on a strand of its own (it waits on a timer and a read at
/// once).
asio::awaitable<void> stream_snapshots(asio::local::stream_protocol::socket conn,
                                       core::paths::Paths paths, LiveMap& map, Timing timing);

/// The accept loop's hook that starts one stream per connection, each on its own strand of `ex`.
ConnectionTask snapshot_stream_task(asio::any_io_executor ex, Timing timing);

}  // namespace merovane::coord
