#pragma once
// The process-wide destination of records. init_tracing installs the one that writes to standard
// output; tests install their own through core/log/capture.h.

#include <chrono>
#include <functional>
#include <string_view>

#include "core/log/filter.h"

namespace merovane::core::telemetry {

struct Subscriber {
  Filter filter = Filter::default_filter();
  bool json = false;
  /// Text lines carry their ANSI styles; init_tracing keeps them only for a terminal.
  bool color = true;
  /// Receives one whole line (newline included); must be safe to call from several threads.
  std::function<void(std::string_view)> write;
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

/// Makes `sub` the current subscriber (nullptr: records are dropped) and returns the previous
/// one once no record is still being written to it, so the caller may free it. `sub` must
/// outlive its time as the current one. Never call it from a subscriber's own `write`.
const Subscriber* swap_subscriber(const Subscriber* sub);

/// Whether text lines written to `fd` should be styled: only on a terminal, and only while
/// `no_color` (the value of NO_COLOR) is unset.
bool color_wanted(int fd, const char* no_color);

/// Writes one whole line to file descriptor `fd` with one write under a process-wide lock. A
/// closed or broken descriptor drops the line; SIGPIPE is kept from killing the process.
void write_line_to_fd(int fd, std::string_view line);

}  // namespace merovane::core::telemetry
