#pragma once
// The accept loop of both programs' Unix sockets (`merovaned.sock`, the coordinator's socket):
//
//   AcceptOptions options;
//   options.log_target = kTarget;
//   auto failed = co_await accept_loop(std::move(listener), options,
//                                      [&](UniqueFd conn) { start_session(std::move(conn)); });
//
// Out of descriptors, the listener stays readable while every accept fails: the loop pauses
// after each failure instead of spinning, logs at most one line per period with the number of
// failures it stands for, and serves again as soon as descriptors are free.

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/sys/unique_fd.h"

namespace merovane::core::sys {

/// How the accept loop meets failures.
struct AcceptOptions {
  /// Pause after a failed accept (at least 1 ms).
  std::chrono::milliseconds retry_pause{100};
  /// At most one "accept failed" line per period.
  std::chrono::milliseconds log_period{1000};
  /// The log target of those lines.
  std::string_view log_target = "merovane_core::accept";
  /// When set, held from each accept until its on_accepted has returned: another taker of the
  /// same listener that holds it finds every connection either still queued or handed over,
  /// never one between the two.
  std::shared_ptr<std::mutex> handover;
};

/// Decides which failures are logged: the first one, then at most one per period. Each line
/// carries the number of failures since the previous line, its own included, so nothing goes
/// uncounted.
class FailureLog {
 public:
  explicit FailureLog(std::chrono::milliseconds period) : period_(period) {}

  /// Counts one failure at `now`; the count to log when a line is due, else none.
  std::optional<std::uint64_t> failed(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds period_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  std::uint64_t unlogged_ = 0;
};

/// Takes each accepted connection (close-on-exec and non-blocking).
using OnAccepted = std::function<void(UniqueFd)>;

/// Accepts on `listener` (a listening Unix socket, owned by the loop from now on) and hands
/// every connection to `on_accepted`, for as long as the runtime runs. Returns only when the
/// listener cannot be watched by the runtime (the error's text), or its wait was cancelled or
/// the listener shut for reading (`shutdown(SHUT_RD)`: new connections are refused, and it
/// takes none) (empty text).
asio::awaitable<std::string> accept_loop(UniqueFd listener, AcceptOptions options,
                                         OnAccepted on_accepted);

}  // namespace merovane::core::sys
