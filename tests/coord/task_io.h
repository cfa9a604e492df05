#pragma once

#include <asio/io_context.hpp>

namespace merovane::coord::testing_io {

/// The event loop the task tests run on, alive until the process ends: a blocking-pool thread
/// may still drop its share of a result channel, whose destructor reaches the loop's services,
/// after the awaiting task (and so run()) has finished.
inline asio::io_context& task_loop() {
  static auto* loop = new asio::io_context;
  loop->restart();
  return *loop;
}

}  // namespace merovane::coord::testing_io
