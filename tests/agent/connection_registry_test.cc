// The connection registry: which records each way of removing one takes, and that what it
// removes is dropped outside its locks (a parked reservation's release takes the running lock).
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/serve/connection_registry.h"
#include "tests/support/eventually.h"

namespace merovane::agent::serve {
namespace {

/// A waiting record of submission `token`, and the count of cancels its waiter would see.
WaitingEntry waiting_of(std::uint64_t token, const std::shared_ptr<std::atomic<int>>& cancels) {
  WaitingEntry e{"pool", "cargo", "c", 7, std::make_shared<CancelSender>(), token};
  e.cancel->receiver()->on_cancel([cancels] { ++*cancels; });
  e.owner.client = "alice@mac";
  return e;
}

/// Ownership decisions for cancel: every owner may be touched, or none.
bool anyone(const JobOwner&) { return true; }
bool nobody(const JobOwner&) { return false; }

/// The job table's look at an id: no job of it.
std::shared_ptr<jobs::JobEntry> no_job() { return nullptr; }

/// A parked reservation of submission `token`, counting its release in `releases`.
ParkedEntry parked_of(std::uint64_t token, const std::shared_ptr<std::atomic<int>>& releases) {
  ParkedEntry e;
  e.repo = "pool";
  e.requester = "c";
  e.token = token;
  e.reservation = jobs::PoolLease([releases] { ++*releases; });
  e.owner.client = "alice@mac";
  return e;
}

/// Parks `parked` for "j" as a queue waiter does: in place of the waiting record its submission
/// `token` made (whose cancel nobody counts), for the owner `member`.
void park(ConnectionRegistry& r, std::uint64_t token, ParkedEntry parked,
          std::optional<std::string> member = std::nullopt) {
  WaitingEntry made{"pool", "cargo", "c", 7, std::make_shared<CancelSender>(), token};
  made.owner.client = "alice@mac";
  made.owner.member = std::move(member);
  ASSERT_TRUE(r.put_waiting("j", std::move(made), anyone, no_job).queued());
  ASSERT_TRUE(r.park_waiting("j", token, std::move(parked)));
}

TEST(ConnectionRegistryRecords, EachRemovalTakesOnlyTheSubmissionItNames) {
  struct Case {
    const char* name;
    void (*act)(ConnectionRegistry&);
    bool waiting_left, parked_left;
  };
  const Case cases[] = {
      {"withdraw of another submission", [](ConnectionRegistry& r) { r.withdraw("j", 2); }, true,
       true},
      {"withdraw of its own", [](ConnectionRegistry& r) { r.withdraw("j", 1); }, false, false},
      {"withdraw of another id", [](ConnectionRegistry& r) { r.withdraw("k", 1); }, true, true},
      {"take of another submission",
       [](ConnectionRegistry& r) {
         EXPECT_FALSE(r.take_waiting("j", 2));
         EXPECT_FALSE(r.take_parked("j", 2));
       },
       true, true},
      {"take by its owner",
       [](ConnectionRegistry& r) { EXPECT_TRUE(r.take_parked_owned("j", anyone)); }, true,
       false},
      {"take refused to another owner",
       [](ConnectionRegistry& r) { EXPECT_FALSE(r.take_parked_owned("j", nobody)); }, true,
       true},
      {"cancel, whichever submission",
       [](ConnectionRegistry& r) { EXPECT_EQ(r.cancel("j", anyone).withdrawn.size(), 2u); },
       false, false},
      {"cancel refused to one who may not touch the job",
       [](ConnectionRegistry& r) {
         QueuedCancel refused = r.cancel("j", nobody);
         EXPECT_TRUE(refused.withdrawn.empty());
         ASSERT_TRUE(refused.refused);
         EXPECT_EQ(refused.refused->client, "alice@mac");
       },
       true, true},
  };
  for (const auto& c : cases) {
    ConnectionRegistry registry;
    auto cancels = std::make_shared<std::atomic<int>>(0);
    auto releases = std::make_shared<std::atomic<int>>(0);
    park(registry, 1, parked_of(1, releases));
    ASSERT_TRUE(registry.put_waiting("j", waiting_of(1, cancels), anyone, no_job).queued());
    c.act(registry);
    EXPECT_EQ(registry.snapshot().waiting.contains("j"), c.waiting_left) << c.name;
    EXPECT_EQ(*cancels, c.waiting_left ? 0 : 1) << c.name;
    std::optional<ParkedEntry> parked = registry.take_parked("j", 1);
    EXPECT_EQ(parked.has_value(), c.parked_left) << c.name;
    EXPECT_EQ(*releases, c.parked_left ? 0 : 1) << c.name;
  }
}

TEST(ConnectionRegistryRecords, AnIdTheTableKnowsIsNeverQueuedBesideItsJob) {
  // The table's job of the id decides first, before any record's owner: the submission is one
  // of that job. Without one, another owner's record refuses, and the caller's own is replaced.
  struct Case {
    const char* name;
    bool table_knows;
    bool record_touchable;  ///< of the record already waiting under the id
    bool queued, refused, known;
  };
  const Case cases[] = {
      {"a job of the id runs", true, false, false, false, true},
      {"another owner's record", false, false, false, true, false},
      {"the caller's own record", false, true, true, false, false},
  };
  auto job = std::make_shared<jobs::JobEntry>();
  for (const Case& k : cases) {
    ConnectionRegistry registry;
    auto cancels = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(registry.put_waiting("j", waiting_of(1, cancels), anyone, no_job).queued());
    auto known = [&]() { return k.table_knows ? job : nullptr; };
    auto rule = [&](const JobOwner&) { return k.record_touchable; };
    auto own_cancels = std::make_shared<std::atomic<int>>(0);  // the new record's, unput or not
    PutWaiting decided = registry.put_waiting("j", waiting_of(2, own_cancels), rule, known);
    EXPECT_EQ(decided.queued(), k.queued) << k.name;
    EXPECT_EQ(decided.refused.has_value(), k.refused) << k.name;
    EXPECT_EQ(decided.known == job, k.known) << k.name;
    // Only a queued submission replaced the record (ending the first one's waiter).
    EXPECT_EQ(registry.snapshot().waiting.at("j").token, k.queued ? 2u : 1u) << k.name;
    EXPECT_EQ(*cancels, k.queued ? 1 : 0) << k.name;
  }
}

TEST(ConnectionRegistryRecords, ANewerSubmissionReplacesTheOlderAndEndsIt) {
  ConnectionRegistry registry;
  auto cancels = std::make_shared<std::atomic<int>>(0);
  auto releases = std::make_shared<std::atomic<int>>(0);
  park(registry, 1, parked_of(1, releases));
  ASSERT_TRUE(registry.put_waiting("j", waiting_of(1, cancels), anyone, no_job).queued());
  park(registry, 2, parked_of(2, releases));
  ASSERT_TRUE(registry.put_waiting("j", waiting_of(2, cancels), anyone, no_job).queued());
  EXPECT_EQ(*cancels, 1);
  EXPECT_EQ(*releases, 1);
  EXPECT_EQ(registry.snapshot().waiting.at("j").token, 2u);
  EXPECT_TRUE(registry.cancel("k", anyone).withdrawn.empty());
  QueuedCancel cancelled = registry.cancel("j", anyone);
  ASSERT_EQ(cancelled.withdrawn.size(), 2u);
  EXPECT_EQ(cancelled.withdrawn[0].token, 2u);
  EXPECT_EQ(*cancels, 2);
  EXPECT_EQ(*releases, 2);
}

TEST(ConnectionRegistryRecords, ACancelRefusedOnOneRecordOfTheIdRemovesNeither) {
  // Bob's waiting record and alice's parked reservation under one id: bob may withdraw his own
  // but not hers, so his cancel is refused and both stay, whichever map holds which.
  struct Case {
    const char* name;
    const char* waiting_owner;
    const char* parked_owner;
  };
  const Case cases[] = {
      {"his waiting, her parked", "bob", "alice"},
      {"her waiting, his parked", "alice", "bob"},
  };
  for (const Case& k : cases) {
    ConnectionRegistry registry;
    auto cancels = std::make_shared<std::atomic<int>>(0);
    auto releases = std::make_shared<std::atomic<int>>(0);
    park(registry, 2, parked_of(2, releases), k.parked_owner);
    WaitingEntry waiting = waiting_of(1, cancels);
    waiting.owner.member = k.waiting_owner;
    ASSERT_TRUE(registry.put_waiting("j", std::move(waiting), anyone, no_job).queued());
    QueuedCancel cancelled =
        registry.cancel("j", [](const JobOwner& owner) { return owner.member == "bob"; });
    ASSERT_TRUE(cancelled.refused) << k.name;
    EXPECT_EQ(cancelled.refused->member, "alice") << k.name;
    EXPECT_TRUE(cancelled.withdrawn.empty()) << k.name;
    EXPECT_TRUE(registry.snapshot().waiting.contains("j")) << k.name;
    EXPECT_EQ(*cancels, 0) << k.name;
    EXPECT_EQ(*releases, 0) << k.name;
    EXPECT_TRUE(registry.take_parked("j", 2)) << k.name;
  }
}

TEST(ConnectionRegistryRecords, AWaiterParksInPlaceOfItsOwnWaitingRecordOnly) {
  struct Case {
    const char* name;
    std::uint64_t waiting_token;  ///< 0: no waiting record
    bool parked;
  };
  const Case cases[] = {
      {"its own record", 1, true},
      {"a newer submission's record", 2, false},
      {"withdrawn", 0, false},
  };
  for (const Case& k : cases) {
    ConnectionRegistry registry;
    auto cancels = std::make_shared<std::atomic<int>>(0);
    auto releases = std::make_shared<std::atomic<int>>(0);
    if (k.waiting_token != 0) {
      WaitingEntry waiting = waiting_of(k.waiting_token, cancels);
      waiting.owner.member = "bob";
      ASSERT_TRUE(registry.put_waiting("j", std::move(waiting), anyone, no_job).queued());
    }
    ParkedEntry reservation;
    reservation.repo = "pool";
    reservation.reservation = jobs::PoolLease([releases] { ++*releases; });
    EXPECT_EQ(registry.park_waiting("j", 1, std::move(reservation)), k.parked) << k.name;
    // The id keeps a record of its owner throughout: the waiting one, or the reservation with
    // the waiting record's owner, requester and submission.
    EXPECT_EQ(registry.snapshot().waiting.contains("j"), k.waiting_token == 2) << k.name;
    std::optional<JobOwner> owner = registry.queued_owner("j");
    EXPECT_EQ(owner.has_value(), k.waiting_token != 0) << k.name;
    if (owner) {
      EXPECT_EQ(owner->member, "bob") << k.name;
    }
    std::optional<ParkedEntry> parked = registry.take_parked("j", 1);
    ASSERT_EQ(parked.has_value(), k.parked) << k.name;
    if (parked) {
      EXPECT_EQ(parked->requester, "c") << k.name;
    }
    EXPECT_EQ(*releases, k.parked ? 0 : 1) << k.name;
    EXPECT_EQ(*cancels, k.parked ? 1 : 0) << k.name;
  }
}

TEST(ConnectionRegistryRecords, WhatIsRemovedIsDroppedOutsideTheLocks) {
  // The release of a parked reservation gives its running entry back and a cancelled waiter
  // looks at the queue: each calls into the registry, which must not hold a lock then. Under a
  // held lock the call would never return, so each removal runs on a thread of its own.
  struct Case {
    const char* name;
    void (*act)(ConnectionRegistry&);
  };
  const Case cases[] = {
      {"withdraw", [](ConnectionRegistry& r) { r.withdraw("j", 1); }},
      {"cancel", [](ConnectionRegistry& r) { (void)r.cancel("j", anyone); }},
      {"parked in place of its waiting record",
       [](ConnectionRegistry& r) {
         EXPECT_TRUE(r.park_waiting("j", 1, ParkedEntry{"pool", "c", 1, jobs::PoolLease()}));
       }},
      {"replaced by a newer submission",
       [](ConnectionRegistry& r) {
         (void)r.put_waiting("j", WaitingEntry{"pool", "cargo", "c", 8, nullptr, 2}, anyone,
                             no_job);
         EXPECT_TRUE(r.park_waiting("j", 2, ParkedEntry{"pool", "c", 2, jobs::PoolLease()}));
       }},
  };
  for (const auto& c : cases) {
    auto registry = std::make_shared<ConnectionRegistry>();
    auto calls_back = [registry] {
      (void)registry->snapshot();
      registry->release_running("pool", "j");
      (void)registry->queue_position("pool");
      (void)registry->take_parked("other", 1);
    };
    park(*registry, 1, ParkedEntry{"pool", "c", 1, jobs::PoolLease(calls_back)});
    WaitingEntry waiting{"pool", "cargo", "c", 7, std::make_shared<CancelSender>(), 1};
    waiting.cancel->receiver()->on_cancel(calls_back);
    (void)registry->put_waiting("j", std::move(waiting), anyone, no_job);
    registry->put_running("pool", RunningEntry{"j", std::nullopt, 1});
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Detached: were it stuck on a lock, the test fails instead of hanging.
    std::thread([registry, done, act = c.act] {
      act(*registry);
      *done = true;
    }).detach();
    ASSERT_TRUE(testing::eventually([&] { return done->load(); })) << c.name;
    EXPECT_FALSE(registry->running_of("pool")) << c.name;
  }
}

}  // namespace
}  // namespace merovane::agent::serve
