// The exit record of a job whose end a client may be told: written before the outcome goes out,
// and never dropped because the process was short of descriptors for a moment.

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "agent/jobs/job_waiter.h"
#include "core/fs/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;

using ExitChannel = core::sync::Watch<std::optional<JobOutcome>>;

/// Runs write_exit_record for a job that exited with status 3 on `io`, with `store`.
void spawn_exit_record(asio::io_context& io, ExitChannel& channel, const JobDir& dir,
                       const RecordStore& store) {
  const core::sys::SysResult<int> status = 3 << 8;
  asio::co_spawn(
      io,
      [](ExitChannel& ch, core::sys::SysResult<int> wait, const JobDir& d,
         const RecordStore& s) -> asio::awaitable<void> {
        co_await write_exit_record(ch, wait, 0, d, std::nullopt, s);
      }(channel, status, dir, store),
      asio::detached);
}

TEST(ExitRecordStore, ADescriptorShortageIsRetriedUntilTheRecordLandsBeforeTheOutcomeGoesOut) {
  struct Case {
    const char* name;
    int error;          // what the first writes fail with
    int failures;       // how many of them fail
    bool stored;        // the record is on disk in the end
  };
  const Case cases[] = {
      {"out of descriptors in the process", EMFILE, 3, true},
      {"out of descriptors in the system", ENFILE, 1, true},
      {"a name the job blocked", EISDIR, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    auto dir = JobDir::open(t.path() / "j1");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    ExitChannel channel;
    auto held = std::make_shared<HeldRecords>();
    int calls = 0;
    bool published_early = false;
    std::size_t held_while_retrying = 0;
    RecordStore store;
    store.held = held;
    store.first_retry = 1ms;
    store.write = [&](const JobDir& d, std::string_view name,
                      std::string_view bytes) -> core::sys::SysResult<void> {
      published_early |= channel.get().has_value();
      if (calls > 0) held_while_retrying = std::max(held_while_retrying, held->pending());
      if (calls++ < c.failures) return tl::unexpected(core::sys::SysError{"open", "", c.error});
      return d.replace(name, bytes);
    };
    asio::io_context io;
    spawn_exit_record(io, channel, *dir, store);
    io.run_for(20s);
    EXPECT_FALSE(published_early);
    ASSERT_TRUE(channel.get().has_value());
    EXPECT_EQ(channel.get()->code, 3);
    EXPECT_TRUE(channel.closed());
    EXPECT_EQ(calls, c.stored ? c.failures + 1 : 1);
    EXPECT_EQ(held->pending(), 0u);  // released once stored
    auto loaded = load_exit_record(dir->path());
    EXPECT_EQ(loaded.has_value(), c.stored);
    if (loaded) {
      EXPECT_EQ(loaded->code, 3);
    }
    EXPECT_EQ(held_while_retrying, c.stored ? 1u : 0u);
  }
}

// A full disk may last: the client hears of the end at once, and the record is written again
// until there is room, so a later start does not tell of the job as one that died.
TEST(ExitRecordStore, ARecordTheDiskHadNoRoomForIsWrittenAgainOnceThereIsRoom) {
  for (int error : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(error);
    testing::TempDir t;
    auto dir = JobDir::open(t.path() / "j1");
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    ExitChannel channel;
    auto held = std::make_shared<HeldRecords>();
    int calls = 0;
    bool published_before_landing = false;
    RecordStore store;
    store.held = held;
    store.first_retry = 1ms;
    store.space_retry_max = 4ms;
    store.write = [&](const JobDir& d, std::string_view name,
                      std::string_view bytes) -> core::sys::SysResult<void> {
      if (calls++ < 4) return tl::unexpected(core::sys::SysError{"write", "", error});
      published_before_landing = channel.get().has_value();
      return d.replace(name, bytes);
    };
    asio::io_context io;
    spawn_exit_record(io, channel, *dir, store);
    io.run_for(20s);
    EXPECT_TRUE(published_before_landing);
    ASSERT_TRUE(channel.get().has_value());
    EXPECT_EQ(channel.get()->code, 3);
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(held->pending(), 0u);
    auto loaded = load_exit_record(dir->path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
    EXPECT_EQ(loaded->code, 3);
  }
}

// A daemon that stops while a record still waits for a descriptor writes it itself; the waiter
// then publishes without writing again.
TEST(ExitRecordStore, AStoppingDaemonWritesTheRecordAWaiterStillHolds) {
  testing::TempDir t;
  auto dir = JobDir::open(t.path() / "j1");
  ASSERT_TRUE(dir.has_value()) << dir.error().text();
  ExitChannel channel;
  auto held = std::make_shared<HeldRecords>();
  RecordStore store;
  store.held = held;
  store.first_retry = 1ms;
  store.write = [](const JobDir&, std::string_view,
                    std::string_view) -> core::sys::SysResult<void> {
    return tl::unexpected(core::sys::SysError{"open", "", EMFILE});
  };
  asio::io_context io;
  spawn_exit_record(io, channel, *dir, store);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (held->pending() == 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(1s);
  ASSERT_EQ(held->pending(), 1u);
  EXPECT_FALSE(channel.get().has_value());
  EXPECT_EQ(held->write_all(), 0u);
  io.run_for(20s);
  ASSERT_TRUE(channel.get().has_value());
  EXPECT_EQ(load_exit_record(dir->path()).value().code, 3);
}

}  // namespace
}  // namespace merovane::agent::jobs
