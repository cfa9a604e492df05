// The waits that order jobs, workspace requests and cache collection: the first-in first-out
// semaphore, the reader-writer lease built on it, the manager's pools and the claims.
#include "agent/workspace/fifo_semaphore.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/sync/blocking.h"
#include "core/text/clip.h"
#include "core/text/escape.h"

#include <atomic>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "agent/workspace/claims.h"
#include "agent/workspace/manager.h"
#include "tests/support/eventually.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

/// A wait run as a task of `ctx`; its result once it has finished.
struct LeaseWait {
  // Empty while the wait is pending, then either the permit or the reason it ended. A granted
  // permit lives here, so its units stay taken until it is released or this object goes.
  std::optional<tl::expected<Permit, WaitEnd>> result;
  bool done() const { return result.has_value(); }
  // False both for a pending wait and for one that ended without units; done() tells the two
  // apart.
  bool granted() const { return result && result->has_value(); }
};

// The semaphore is a plain pointer and must outlive the coroutine. The result is shared, so the
// test and the coroutine can each let go first.
asio::awaitable<void> wait_units(FifoSemaphore* sem, std::size_t units, WaitOptions options,
                                 std::shared_ptr<LeaseWait> out) {
  auto got = co_await sem->acquire(units, options);
  out->result.emplace(std::move(got));
}

std::shared_ptr<LeaseWait> start_wait(asio::io_context& ctx, FifoSemaphore& sem,
                                      std::size_t units, WaitOptions options = {}) {
  auto out = std::make_shared<LeaseWait>();
  asio::co_spawn(ctx, wait_units(&sem, units, options, out), asio::detached);
  // Polling runs the new coroutine up to its first suspension, so on return the wait is either
  // queued or finished. Tests rely on this: the order of start_wait calls is the order of arrival.
  ctx.poll();
  // A context that has run out of work stays stopped, and later polls would return without running
  // anything until it is restarted.
  ctx.restart();
  return out;
}

// A release or cancel only makes a waiter ready; its coroutine goes on when the context runs.
// Tests call this between such a step and the check of its effect.
void settle(asio::io_context& ctx) {
  ctx.poll();
  ctx.restart();
}

TEST(WorkspaceSemaphore, TryTakesFreeUnitsAndReleaseGivesThemBack) {
  FifoSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire(3)) << "more units than the semaphore has never succeed";
  a->release();
  a->release();  // a second release gives nothing back twice
  // Of the two units one is back and b still holds the other; counting the second release would
  // have given 2.
  EXPECT_EQ(sem.available(), 1u);
  // Moving hands the units over, so the source holds nothing and its destructor gives nothing
  // back. The units return when the last owner ends.
  Permit moved = std::move(*b);
  EXPECT_FALSE(b->held());
  { Permit gone = std::move(moved); }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(WorkspaceSemaphore, WaitersAreServedInArrivalOrder) {
  asio::io_context ctx;
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  auto first = start_wait(ctx, sem, 1);
  auto second = start_wait(ctx, sem, 1);
  EXPECT_FALSE(first->done());
  EXPECT_FALSE(sem.try_acquire()) << "a try never jumps the queue";
  // The freed unit goes to the front waiter alone; the second has to wait until the first releases
  // it.
  held->release();
  settle(ctx);
  EXPECT_TRUE(first->granted());
  EXPECT_FALSE(second->done());
  (*first->result)->release();
  settle(ctx);
  EXPECT_TRUE(second->granted());
}

// The place is taken by value and moved into the wait, so the coroutine owns it and the caller has
// nothing left to give back.
asio::awaitable<void> wait_place(FifoSemaphore* sem, QueuePlace place, WaitOptions options,
                                 std::shared_ptr<LeaseWait> out) {
  auto got = co_await sem->wait(std::move(place), options);
  out->result.emplace(std::move(got));
}

// A job tells its client where it stands before its waiter starts: its place is taken when it
// joins, so a wait that begins earlier but joined later is served after it.
TEST(WorkspaceSemaphore, APlaceTakenByJoiningIsKeptUntilItsWaitBegins) {
  asio::io_context ctx;
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  // Joining takes a position in the queue before any coroutine exists for it.
  QueuePlace first = sem.join(ctx.get_executor());
  auto second = start_wait(ctx, sem, 1);  // waits before the first begins to
  EXPECT_EQ(sem.waiting(), 2u);
  // The unit goes to the joined place at the front although nobody waits on it yet, so the second
  // waiter must stay pending.
  held->release();
  settle(ctx);
  EXPECT_FALSE(second->done()) << "a later arrival went ahead of a joined place";
  auto first_wait = std::make_shared<LeaseWait>();
  // This wait finds the unit already granted to its place and ends at once.
  asio::co_spawn(ctx, wait_place(&sem, std::move(first), {}, first_wait), asio::detached);
  settle(ctx);
  ASSERT_TRUE(first_wait->granted());
  EXPECT_FALSE(second->done());
  (*first_wait->result)->release();
  settle(ctx);
  EXPECT_TRUE(second->granted());
}

// A place dropped without a wait (its client was gone before the waiter started), or waited on
// with a cancel already raised, gives back its place and any units granted to it meanwhile.
TEST(WorkspaceSemaphore, AJoinedPlaceNeverWaitedOnGivesBackWhatItWasGranted) {
  struct Case {
    const char* name;
    bool granted_before;  ///< the units reached the place before it was let go
    bool cancelled_wait;  ///< let go by a wait whose cancel was raised, not by dropping it
  };
  // The rows combine both moments, before and after the grant, with both ways of letting the place
  // go.
  const Case cases[] = {{"dropped while queued", false, false},
                        {"dropped after its grant", true, false},
                        {"cancelled wait while queued", false, true},
                        {"cancelled wait after its grant", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    FifoSemaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    QueuePlace place = sem.join(ctx.get_executor());
    auto behind = start_wait(ctx, sem, 1);
    // The place is at the front, so releasing now grants it the unit while no coroutine waits on
    // it.
    if (c.granted_before) held->release();
    if (c.cancelled_wait) {
      WaitCancel cancel;
      // Raised before the wait begins, so the wait must end without units even where the place
      // already has its grant. The settle below finishes the wait before this local cancel goes
      // out of scope.
      cancel.cancel();
      WaitOptions options;
      options.cancel = &cancel;
      auto out = std::make_shared<LeaseWait>();
      asio::co_spawn(ctx, wait_place(&sem, std::move(place), options, out), asio::detached);
      settle(ctx);
      ASSERT_TRUE(out->done());
      EXPECT_FALSE(out->granted());
    } else {
      // The place ends with this block, and its destructor has to leave the queue or pass the
      // granted unit on.
      QueuePlace gone = std::move(place);
    }
    // In the rows without an early grant the unit is freed only now, when the place has already
    // left, so it must reach the waiter behind.
    if (!c.granted_before) held->release();
    settle(ctx);
    EXPECT_TRUE(behind->granted()) << "the place kept what it was given";
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

TEST(WorkspaceSemaphore, WaitWithALimitEndsTimedOutAndLetsThoseBehindThrough) {
  asio::io_context ctx;
  FifoSemaphore sem(2);
  auto one = sem.try_acquire();
  WaitOptions bounded;
  bounded.limit = 1ms;
  auto both = start_wait(ctx, sem, 2, bounded);  // needs both units: waits
  auto single = start_wait(ctx, sem, 1);         // queued behind it, though a unit is free
  // The 1ms limit needs real time to pass, which a poll would not wait for. The 2s are only an
  // upper bound, as the run ends once no work is left.
  ctx.run_for(2s);
  ctx.restart();
  ASSERT_TRUE(both->done());
  EXPECT_EQ(both->result->error(), WaitEnd::timed_out);
  // The first permit is never released here, so the unit granted is the one that was free all
  // along but blocked by the two-unit request.
  EXPECT_TRUE(single->granted()) << "leaving the front frees the way for the next waiter";
}

TEST(WorkspaceSemaphore, CancelEndsWaitsNowAndLater) {
  asio::io_context ctx;
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  WaitCancel cancel;
  WaitOptions options;
  options.cancel = &cancel;
  // The same cancel serves this wait and the two-unit wait on the other semaphore, so raising it
  // once must end both.
  auto waiting = start_wait(ctx, sem, 1, options);
  FifoSemaphore pair(2);
  auto one = pair.try_acquire();
  auto both = start_wait(ctx, pair, 2, options);  // needs both units: waits
  // Started without the cancel, so it must outlast it and take the free unit.
  auto single = start_wait(ctx, pair, 1);         // queued behind it, though a unit is free
  EXPECT_FALSE(waiting->done());
  EXPECT_FALSE(single->done());
  cancel.cancel();
  settle(ctx);
  ASSERT_TRUE(waiting->done());
  EXPECT_EQ(waiting->result->error(), WaitEnd::cancelled);
  EXPECT_EQ(both->result->error(), WaitEnd::cancelled);
  EXPECT_TRUE(single->granted()) << "leaving the front frees the way for the next waiter";
  EXPECT_EQ(sem.waiting(), 0u);
  // A raised cancel stays raised: a wait started afterwards ends within the poll inside start_wait
  // and never stays in the queue.
  auto later = start_wait(ctx, sem, 1, options);
  ASSERT_TRUE(later->done());
  EXPECT_EQ(later->result->error(), WaitEnd::cancelled);
  held->release();
  EXPECT_EQ(sem.available(), 1u) << "a cancelled wait holds nothing";
}

TEST(WorkspaceSemaphore, ReleaseFromABlockingPoolThreadWakesTheWaiter) {
  asio::io_context ctx;
  FifoSemaphore sem(1);
  // The permit is moved out of the temporary, which would otherwise release the unit at the end of
  // this statement. Shared ownership keeps it alive until the pool thread has run.
  auto held = std::make_shared<Permit>(std::move(*sem.try_acquire()));
  auto waiting = start_wait(ctx, sem, 1);
  core::sync::post_blocking([held] { held->release(); });
  // Only this thread looks at the wait; the pool thread's release wakes it through the runtime.
  for (int i = 0; i < 4000 && !waiting->done(); ++i) {
    ctx.run_for(5ms);
    ctx.restart();
  }
  EXPECT_TRUE(waiting->granted());
}

struct Churn {
  FifoSemaphore sem{3};
  // The tasks count their units themselves, so the limit is checked independently of the
  // semaphore's own numbers. The counters are atomic because four threads run the tasks.
  std::atomic<int> units_held{0};
  std::atomic<int> most_held{0};
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  WaitCancel cancel;
};

asio::awaitable<void> churn_task(Churn* c, int i) {
  auto ex = co_await asio::this_coro::executor;
  // Multiples of 7 ask for all three units and the others for one, so large requests keep meeting
  // small ones in the queue.
  const std::size_t units = i % 7 == 0 ? 3 : 1;  // some take everything, like a writer
  WaitOptions options;
  if (i % 5 == 0) options.cancel = &c->cancel;
  auto got = co_await c->sem.acquire(units, options);
  if (!got) {
    // A cancelled task never got units, so it must leave units_held alone, yet it still counts as
    // finished or the test would wait for it in vain.
    c->cancelled.fetch_add(1);
    c->finished.fetch_add(1);
    co_return;
  }
  // fetch_add returns the value before the addition, so the units are added again to get the total
  // with this task: 2 held before and 1 taken make 3.
  int now = c->units_held.fetch_add(static_cast<int>(units)) + static_cast<int>(units);
  int seen = c->most_held.load();
  // Raises the maximum without a lock. A failed exchange loads the current maximum into seen, and
  // the loop stops once that is at least now.
  while (now > seen && !c->most_held.compare_exchange_weak(seen, now)) {
  }
  // Three trips through the executor while holding the units let other tasks run in between, so
  // that holders can overlap.
  for (int k = 0; k < 3; ++k) co_await asio::post(ex, asio::use_awaitable);
  // The count drops before the release. The other way round, the next holder could add its units
  // first and push the total past 3 although the semaphore kept its limit.
  c->units_held.fetch_sub(static_cast<int>(units));
  // Even tasks release from the blocking pool and odd ones on the runtime's own thread, so both
  // ways run against each other.
  if (i % 2 == 0) {
    auto permit = std::make_shared<Permit>(std::move(*got));
    core::sync::post_blocking([permit] { permit->release(); });
  } else {
    got->release();
  }
  c->finished.fetch_add(1);
}

TEST(WorkspaceSemaphore, ManyTasksOnManyThreadsNeverHoldMoreThanTheUnits) {
  asio::io_context ctx;
  Churn churn;
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) asio::co_spawn(ctx, churn_task(&churn, i), asio::detached);
  std::vector<std::thread> threads;
  // Keeps ctx.run() from returning in the four threads while no handler is pending, until the
  // reset below lets them end.
  auto guard = asio::make_work_guard(ctx);
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  std::this_thread::yield();
  // The cancel comes at no fixed moment, so how many waits it ends varies between runs; the test
  // asserts only that every task finishes.
  churn.cancel.cancel();
  for (int i = 0; i < 4000 && churn.finished.load() < kTasks; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  guard.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(churn.finished.load(), kTasks);
  EXPECT_LE(churn.most_held.load(), 3);
  // A task that releases through the pool counts itself finished without waiting for that release,
  // so the last units may arrive a little later.
  EXPECT_TRUE(merovane::testing::eventually([&] { return churn.sem.available() == 3; }))
      << "every unit came back, also those released on the blocking pool";
  EXPECT_EQ(churn.sem.waiting(), 0u);
}

asio::awaitable<void> race_against_timer(FifoSemaphore* sem, std::shared_ptr<int> winner) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, 1ms);
  // The awaitable is only created here; it starts together with the timer in the combined wait
  // below.
  auto wait = sem->acquire(1);
  auto tick = timer.async_wait(asio::use_awaitable);
  // The first side to complete cancels the other. Index 0 stands for the semaphore and 1 for the
  // timer.
  auto r = co_await (std::move(wait) || std::move(tick));
  *winner = static_cast<int>(r.index());
}

TEST(WorkspaceSemaphore, AWaitLosingARaceLeavesTheQueueAndHoldsNothing) {
  asio::io_context ctx;
  FifoSemaphore sem(1);
  auto held = sem.try_acquire();
  auto winner = std::make_shared<int>(-1);
  asio::co_spawn(ctx, race_against_timer(&sem, winner), asio::detached);
  ctx.run_for(2s);
  ctx.restart();
  // The unit stays held throughout the race, so only the timer can win; -1 would mean that the
  // race never finished.
  EXPECT_EQ(*winner, 1);
  EXPECT_EQ(sem.waiting(), 0u);
  // An entry left in the queue would take this unit, and available() would then stay at 0.
  held->release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(WorkspaceLease, AWaitingExclusiveRequestHoldsBackLaterSharedOnes) {
  asio::io_context ctx;
  AsyncRwLock lease;
  auto reader = lease.try_lock_shared();
  ASSERT_TRUE(reader);
  EXPECT_EQ(lease.readers(), 1u);
  EXPECT_FALSE(lease.try_lock());

  auto out = std::make_shared<LeaseWait>();
  struct Run {
    // The lease and the result are parameters, so they are kept in the coroutine frame. Captures
    // of a lambda would live only as long as the lambda object.
    static asio::awaitable<void> go(AsyncRwLock* l, std::shared_ptr<LeaseWait> o) {
      auto got = co_await l->lock();
      o->result.emplace(std::move(got));
    }
  };
  asio::co_spawn(ctx, Run::go(&lease, out), asio::detached);
  settle(ctx);
  EXPECT_FALSE(out->done());
  EXPECT_FALSE(lease.try_lock_shared()) << "a tried shared lease comes after the waiting writer";
  reader->release();
  settle(ctx);
  ASSERT_TRUE(out->granted());
  EXPECT_TRUE(lease.locked_exclusive());
  EXPECT_FALSE(lease.try_lock_shared());
  (*out->result)->release();
  // With the writer gone and nobody waiting, shared leases are granted at once again.
  auto a = lease.try_lock_shared();
  auto b = lease.try_lock_shared();
  EXPECT_TRUE(a && b) << "readers share";
  EXPECT_EQ(lease.readers(), 2u);
}

TEST(WorkspaceManagerPools, LeasesAndSlotsAreMadeOncePerExactName) {
  auto m = WorkspaceManager::create("/tmp/mv-none/work", "/tmp/mv-none/env", 0);
  EXPECT_EQ(m->slots(), 1u);
  EXPECT_EQ(m->job_permits()->capacity(), 1u) << "slots 0 gives one permit";
  // The same name must give the same lease and slot, since separate objects would not exclude each
  // other. Letter case counts: "App" is another pool.
  EXPECT_EQ(m->pool_lease("app"), m->pool_lease("app"));
  EXPECT_NE(m->pool_lease("app"), m->pool_lease("App"));
  EXPECT_EQ(m->job_slot("app"), m->job_slot("app"));
  EXPECT_EQ(m->job_slot("app")->capacity(), 1u);
  EXPECT_EQ(m->mirror_path("app"), fs::path("/tmp/mv-none/work/app.git"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/mv-none")) << "the manager touches nothing on disk";
  core::paths::Paths paths{"/h", "/h/state", "/h/logs", "/h/run"};
  // The work directory comes from the state path, while the environments lie directly under the
  // home.
  auto daemon = WorkspaceManager::for_home(paths, 3);
  EXPECT_EQ(daemon->work_dir(), fs::path("/h/state/work"));
  EXPECT_EQ(daemon->env_dir(), fs::path("/h/env"));
  EXPECT_EQ(daemon->job_permits()->capacity(), 3u);
}

TEST(WorkspaceManagerPools, PoolNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Endings the workspace uses for its own files are refused, .git in any letter case, but
  // "a.github" only begins like one and passes. The length limit follows from the side file: 241
  // characters and the 14 of ".contract.json" make 255, and one more no longer fits.
  const std::vector<Case> cases = {
      {"app", true},           {"my_repo-2.x", true},    {".hidden", true},
      {"a.github", true},      {"", false},              {".", false},
      {"..", false},           {".git", false},          {".GIT", false},
      {"a/b", false},          {"a b", false},           {"caf\xc3\xa9", false},
      {"a.git", false},        {"a.GIT", false},         {"a.prepare", false},
      {"a.contract.json", false}, {"a.shell-17", false}, {"a.git.broken-17", false},
      // Its side file "<pool>.contract.json" must fit one directory entry.
      {std::string(241, 'a'), true}, {std::string(242, 'a'), false},
      {std::string(900000, 'a'), false},
      // Told written out: the name is whatever the client sent.
      {"a\x1b[2J\u202eb\u061c", false}, {std::string(300, '\x1b'), false},
  };
  for (const auto& c : cases) {
    auto parsed = PoolName::parse(c.name);
    // The name is cut in the failure message because one row is 900000 characters long.
    EXPECT_EQ(parsed.has_value(), c.ok) << "'" << c.name.substr(0, 300) << "'";
    if (parsed) {
      EXPECT_EQ(parsed->str(), c.name) << "a valid name is kept as it came";
    } else {
      EXPECT_EQ(parsed.error().code, proto::error::MachineCode::internal);
      // The refusal repeats the name, controls written out, cut past 256 bytes.
      EXPECT_EQ(parsed.error().reason,
                "invalid repo name '" +
                    core::text::clip_text(core::text::escape_controls(c.name), 256) + "'");
    }
  }
}

TEST(WorkspaceClaims, JobsOfDifferentPoolsRunUpToThePermitCount) {
  auto m = WorkspaceManager::create("/tmp/mv-none/work", "/tmp/mv-none/env", 2);
  auto a = try_claim_job(*m, "a");
  auto b = try_claim_job(*m, "b");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(try_claim_job(*m, "c")) << "a third workspace job waits though its pool is idle";
  // The claim for "c" got its slot and then found no permit, so it had to return the slot;
  // otherwise the idle pool would look busy.
  EXPECT_EQ(m->job_slot("c")->available(), 1u) << "what was taken is given back";
  EXPECT_FALSE(try_claim_job(*m, "a")) << "one job per pool";
  EXPECT_FALSE(try_claim_gc(*m, "a")) << "the cache collection skips a busy pool";
  // Turning the claim into its lease gives up slot and permit but keeps the pool locked, so the
  // lease needs its own release.
  auto pool_lease = std::move(*a).into_pool_lease();
  pool_lease.release();
  // The claim is a temporary and ends with this statement, so "c" gives everything back at once.
  EXPECT_TRUE(try_claim_job(*m, "c"));
  auto gc = try_claim_gc(*m, "a");
  ASSERT_TRUE(gc);
  // The cache collection holds the pool exclusively, so even a shared lease is refused.
  EXPECT_FALSE(try_lease_shared(*m, "a"));
}

// The pool name is taken by value so that it lives in the coroutine frame across the wait. Only a
// refusal is stored; a granted lease ends with the coroutine.
asio::awaitable<void> exclusive_for(WorkspaceManager* m, std::string pool,
                                    std::shared_ptr<std::optional<WorkspaceRefusal>> refused) {
  auto got = co_await lease_exclusive(*m, pool);
  if (!got) refused->emplace(got.error());
}

TEST(WorkspaceClaims, AnExclusiveLeaseWaitingPastItsLimitRefusesBusy) {
  WorkspaceSettings settings;
  // Shortens the wait for the test. The refusal text checked below still says 10 minutes, so it
  // does not follow this value.
  settings.lease_wait = 1ms;
  auto m = WorkspaceManager::create("/tmp/mv-none/work", "/tmp/mv-none/env", 1, settings);
  auto job = try_claim_job(*m, "app");
  ASSERT_TRUE(job);
  asio::io_context ctx;
  auto refused = std::make_shared<std::optional<WorkspaceRefusal>>();
  asio::co_spawn(ctx, exclusive_for(m.get(), "app", refused), asio::detached);
  // The 5s are an upper bound; the run returns as soon as the refused wait has finished.
  ctx.run_for(5s);
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ((*refused)->reason, "workspace busy for 10 minutes - try again");
  EXPECT_EQ((*refused)->code, proto::error::MachineCode::admission_paused);
  EXPECT_TRUE(job->lease.held()) << "the running job is unaffected";
}

asio::awaitable<void> claim_waiting(WorkspaceManager* m, std::string pool, WaitCancel* cancel,
                                    std::shared_ptr<std::optional<tl::expected<JobClaim, WaitEnd>>> out) {
  auto got = co_await wait_claim_job(*m, pool, cancel);
  out->emplace(std::move(got));
}

TEST(WorkspaceClaims, AQueuedJobWaitsSlotPermitLeaseAndGivesBackOnCancel) {
  auto m = WorkspaceManager::create("/tmp/mv-none/work", "/tmp/mv-none/env", 1);
  asio::io_context ctx;
  auto apply_lease = m->pool_lease("app")->try_lock();  // an apply holds the pool
  ASSERT_TRUE(apply_lease);
  EXPECT_FALSE(try_claim_job(*m, "app")) << "a job submitted meanwhile is queued";
  WaitCancel cancel;
  auto out = std::make_shared<std::optional<tl::expected<JobClaim, WaitEnd>>>();
  asio::co_spawn(ctx, claim_waiting(m.get(), "app", &cancel, out), asio::detached);
  settle(ctx);
  EXPECT_FALSE(out->has_value());
  // The claim takes the slot, then the permit, then the lease, and keeps the first two while the
  // apply blocks the third.
  EXPECT_EQ(m->job_slot("app")->available(), 0u) << "slot and permit are held while it waits";
  cancel.cancel();
  settle(ctx);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error(), WaitEnd::cancelled);
  // The wait ended at its last step, so both things taken before it must come back, or the pool
  // and the only permit would stay blocked for later jobs.
  EXPECT_EQ(m->job_slot("app")->available(), 1u);
  EXPECT_EQ(m->job_permits()->available(), 1u);

  auto again = std::make_shared<std::optional<tl::expected<JobClaim, WaitEnd>>>();
  // A null cancel means the wait cannot be cancelled. It takes slot and permit again, which also
  // shows that the cancelled attempt left nothing behind.
  asio::co_spawn(ctx, claim_waiting(m.get(), "app", nullptr, again), asio::detached);
  settle(ctx);
  // Releasing the apply's lease lets the queued job finish its claim on the next settle.
  apply_lease->release();
  settle(ctx);
  ASSERT_TRUE(again->has_value());
  EXPECT_TRUE((*again)->has_value());
}

}  // namespace
}  // namespace merovane::agent::workspace
