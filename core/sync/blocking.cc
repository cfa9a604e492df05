#include "core/sync/blocking.h"

namespace merovane::core::sync {

asio::thread_pool& blocking_pool() {
  // Never destroyed: tasks may still hand it work while the process exits.
  static auto* pool = new asio::thread_pool(kBlockingThreads);
  return *pool;
}

void post_blocking(std::function<void()> fn) { asio::post(blocking_pool(), std::move(fn)); }

}  // namespace merovane::core::sync
