#include "core/sync/blocking.h"

#include <atomic>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace merovane::core::sync {
namespace {

struct Echo {
  std::string text;
  std::string operator()() const { return text; }
};

struct Throws {
  int operator()() const { throw std::runtime_error("from the pool"); }
};

asio::awaitable<void> echo_once(std::string* out) {
  Echo call{"done"};
  *out = co_await run_blocking(std::move(call));
}

asio::awaitable<void> rethrown(std::string* out) {
  Throws call;
  try {
    (void)co_await run_blocking(std::move(call));
  } catch (const std::runtime_error& e) {
    *out = e.what();
  }
}

asio::awaitable<void> resumes_on_own_thread(std::thread::id* seen) {
  Echo call{"x"};
  (void)co_await run_blocking(std::move(call));
  *seen = std::this_thread::get_id();
}

TEST(RunBlocking, ResultsExceptionsAndTheCallersThread) {
  asio::io_context io;
  std::string value, error;
  std::thread::id seen;
  asio::co_spawn(io, echo_once(&value), asio::detached);
  asio::co_spawn(io, rethrown(&error), asio::detached);
  asio::co_spawn(io, resumes_on_own_thread(&seen), asio::detached);
  io.run();
  EXPECT_EQ(value, "done");
  EXPECT_EQ(error, "from the pool");
  EXPECT_EQ(seen, std::this_thread::get_id());
}

// A runtime destroyed as soon as its last task ended, while the pool thread that answered may
// still be letting go of the call: nothing of the runtime may be touched then (the sanitizer
// build catches a touch).
TEST(RunBlocking, ARuntimeMayEndRightAfterItsLastCall) {
  for (int i = 0; i < 2000; ++i) {
    std::string value;
    {
      asio::io_context io;
      asio::co_spawn(io, echo_once(&value), asio::detached);
      io.run();
    }
    ASSERT_EQ(value, "done") << i;
  }
}

}  // namespace
}  // namespace merovane::core::sync
