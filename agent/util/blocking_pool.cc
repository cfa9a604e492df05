#include "agent/util/blocking_pool.h"

namespace merovane::agent::util {

asio::thread_pool& blocking_pool() {
  // A few threads: the work is rare (a probe every ten minutes, a priority change per band flip)
  // but may sit in du or a slow file system for a while.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace merovane::agent::util
