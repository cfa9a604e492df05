#pragma once
// What every connection of the daemon sees of the others' workspace jobs: which job holds each
// pool, the jobs waiting for a pool, and the reservations parked for dequeued jobs until their
// clients submit again. Three maps, each behind its own lock, and only the methods below take
// those locks:
//
//   registry.put_waiting(job_id, record, may_touch, known); // a queued submission
//   registry.park_waiting(job_id, token, parked);    // its waiter got the pool
//   auto held = registry.take_parked_owned(job_id, may_touch); // the client's new submission
//   registry.withdraw(job_id, token);                // a connection's teardown: its own only
//   auto now = registry.snapshot();                  // job list and heartbeat rows
//
// Beside them, the starts under way (begin_start .. end_start): submissions past their
// admission whose job is not in the job table yet, so that a cancel meanwhile is kept for them.
// Their lock is taken alone.
//
// Lock order: parked before waiting (put_waiting and cancel decide on both records of an id at
// once), running before waiting (a snapshot holds both at once); parked and running are never
// held together. put_waiting looks the id up in the job table inside both (the table never takes
// a registry lock). A record a method removes or replaces is dropped only after the locks are let
// go: dropping a waiting record cancels its waiter, and dropping a parked one gives its
// reservation back, which takes the running lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/jobs/job_waiter.h"
#include "agent/serve/job_ownership.h"
#include "agent/workspace/fifo_semaphore.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// A repository whose pool holds a started or parked job.
struct RunningEntry {
  std::string job_id;
  std::optional<std::string> air_id;
  std::uint64_t since_ms = 0;
  /// The member whose job it is (its gate's, or the book's of its air id when it connected):
  /// who a queued job waits behind is named by member, whatever the job's hello claimed.
  std::optional<std::string> member = std::nullopt;
};

/// The sending side of a waiting job's cancel signal: nothing is ever sent; dropping it (removing
/// the waiting record) raises the cancel its waiter's waits name.
class CancelSender {
 public:
  CancelSender() : signal_(std::make_shared<workspace::WaitCancel>()) {}
  ~CancelSender() {
    if (signal_) signal_->cancel();
  }
  CancelSender(CancelSender&& o) noexcept = default;
  CancelSender& operator=(CancelSender&&) = delete;
  CancelSender(const CancelSender&) = delete;
  CancelSender& operator=(const CancelSender&) = delete;
  /// The receiving side, for the waiter.
  std::shared_ptr<workspace::WaitCancel> receiver() const { return signal_; }

 private:
  std::shared_ptr<workspace::WaitCancel> signal_;
};

/// A job waiting for its workspace claim, as the job list shows it.
struct WaitingEntry {
  std::string repo;
  std::string argv0;
  std::string client;  ///< the requester name
  std::uint64_t queued_ms = 0;
  std::shared_ptr<CancelSender> cancel;  ///< held only here: erasing the record cancels
  std::uint64_t token = 0;  ///< the submission that made it (a later one of the id has its own)
  JobOwner owner;           ///< who may cancel it
  core::wire::MuxHandle mux;  ///< the connection that queued it, told when another cancels it
};

/// A waiting record as a snapshot shows it: without its cancel, whose last holder must stay the
/// registry.
struct WaitingView {
  std::string repo;
  std::string argv0;
  std::string client;
  std::uint64_t queued_ms = 0;
  std::uint64_t token = 0;
  JobOwner owner = {};
};

/// A reservation the queue waiter holds for a dequeued job until its client submits again:
/// slot, permit, shared lease and the running entry, given back together when dropped.
struct ParkedEntry {
  std::string repo;
  std::string requester;
  std::uint64_t token = 0;  ///< the submission it was parked for, as in its waiting record
  jobs::PoolLease reservation;
  JobOwner owner;           ///< as in its waiting record
  core::wire::MuxHandle mux;  ///< as in its waiting record
};

/// What a cancel found of a queued or parked job.
struct QueuedCancel {
  /// The owner of a record the cancelling peer may not touch: nothing was removed.
  std::optional<JobOwner> refused;
  /// The records removed, each with the connection that queued it and its submission.
  struct Withdrawn {
    std::uint64_t token = 0;
    core::wire::MuxHandle mux;
  };
  std::vector<Withdrawn> withdrawn;
};

/// What put_waiting decided: the record went in, or the id is another's, or the job table knows
/// a job of the id (the submission is one of that job, never a second record beside it).
struct PutWaiting {
  std::optional<JobOwner> refused;        ///< the owner of a record `may_touch` refuses
  std::shared_ptr<jobs::JobEntry> known;  ///< the table's job of the id
  bool queued() const { return !refused && !known; }
};

/// A stop a cancel asked of a job whose start was under way.
struct StopAsked {
  int signal = 0;
  std::uint64_t grace_ms = 0;
};

/// What a cancel found of submissions whose start is under way.
struct StartingCancel {
  /// The owner of one `may_touch` refuses: nothing was asked of any.
  std::optional<JobOwner> refused;
  /// The stop was kept for the starts found: each either never runs its job or stops it at
  /// once.
  bool asked = false;
};

/// The running and waiting maps at one moment, taken under both locks.
struct RegistrySnapshot {
  std::map<std::string, RunningEntry> running;  ///< by repository
  std::map<std::string, WaitingView> waiting;   ///< by job id
};

/// The connection registry shared by every connection.
class ConnectionRegistry {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  /// Puts the pool's running entry, replacing any other.
  void put_running(const std::string& repo, RunningEntry entry);
  /// Removes the pool's running entry, but only while it names `job_id`: a later job of the
  /// same pool keeps its own.
  void release_running(const std::string& repo, const std::string& job_id);
  /// The pool's running entry, if one.
  std::optional<RunningEntry> running_of(const std::string& repo) const;

  /// Puts the waiting record of `job_id` unless the id is taken: `known()` (the job table's look
  /// at the id) names a job, or a waiting or parked record of the id has an owner `may_touch`
  /// refuses; nothing changes then. Decided under the records' locks, so a record another member
  /// queued since the submission's admission is decided too; the caller holds the id's start
  /// claim, so no start of the id lands in between. The record of an older submission of the id
  /// is replaced, and dropped after the locks (cancelling its waiter).
  template <class MayTouch, class Known>
  PutWaiting put_waiting(const std::string& job_id, WaitingEntry entry, const MayTouch& may_touch,
                         const Known& known) {
    PutWaiting decided;
    {
      std::lock_guard parked(parked_mu_);
      std::lock_guard waiting(waiting_mu_);
      decided.known = known();
      if (decided.known) return decided;
      decided.refused = refused_owner(job_id, may_touch);
      if (decided.refused) return decided;
      std::swap(waiting_.try_emplace(job_id).first->second, entry);
    }
    // `entry` holds the replaced record now, if there was one: dropped here, after the locks.
    return decided;
  }
  /// 1 + the waiting records of `repo`, saturating.
  std::uint32_t queue_position(const std::string& repo) const;
  /// Takes the waiting record of `job_id` when the submission `token` made it.
  std::optional<WaitingEntry> take_waiting(const std::string& job_id, std::uint64_t token);

  /// Parks `entry` for `job_id` in place of the waiting record the submission `token` made,
  /// taking the record's owner, requester and connection: one step under both locks, so the id
  /// is never without a record of its owner in between. False, with nothing changed, when that
  /// record is gone (withdrawn, or replaced by a newer submission).
  bool park_waiting(const std::string& job_id, std::uint64_t token, ParkedEntry entry);
  /// Takes the reservation parked for `job_id` when it was parked for the submission `token`.
  std::optional<ParkedEntry> take_parked(const std::string& job_id, std::uint64_t token);
  /// Takes the reservation parked for `job_id` when `may_touch` allows its owner; another
  /// owner's reservation stays, decided under its lock.
  template <class MayTouch>
  std::optional<ParkedEntry> take_parked_owned(const std::string& job_id,
                                               const MayTouch& may_touch) {
    std::optional<ParkedEntry> taken;
    std::lock_guard lock(parked_mu_);
    auto it = parked_.find(job_id);
    if (it == parked_.end() || !may_touch(it->second.owner)) return taken;
    taken.emplace(std::move(it->second));
    parked_.erase(it);
    return taken;
  }

  /// Removes the waiting record, then the parked reservation, of `job_id` that the submission
  /// `token` made; records of another submission of the id stay. True when one was there.
  bool withdraw(const std::string& job_id, std::uint64_t token);
  /// The owner of the waiting record of `job_id`, else of its parked reservation.
  std::optional<JobOwner> queued_owner(const std::string& job_id) const;

  /// The owner of the waiting, else the parked, record of `job_id` when `may_touch` refuses it;
  /// none when it allows both (or there is none). Changes nothing.
  template <class MayTouch>
  std::optional<JobOwner> refusing_owner(const std::string& job_id,
                                         const MayTouch& may_touch) const {
    std::lock_guard parked_lock(parked_mu_);
    std::lock_guard waiting_lock(waiting_mu_);
    return refused_owner(job_id, may_touch);
  }

  /// Removes the waiting record and the parked reservation of `job_id` when `may_touch` allows
  /// the owner of each; when it refuses either, both stay. Decided under both records' locks,
  /// so a record put in between is decided too.
  template <class MayTouch>
  QueuedCancel cancel(const std::string& job_id, const MayTouch& may_touch) {
    QueuedCancel result;
    std::optional<WaitingEntry> waiting;  // both dropped after the locks
    std::optional<ParkedEntry> parked;
    std::lock_guard parked_lock(parked_mu_);
    std::lock_guard waiting_lock(waiting_mu_);
    result.refused = refused_owner(job_id, may_touch);
    if (result.refused) return result;
    waiting = withdraw_record(waiting_, job_id, result);
    parked = withdraw_record(parked_, job_id, result);
    return result;
  }

  /// The running and waiting maps as they are now.
  RegistrySnapshot snapshot() const;

  /// Notes a submission of `job_id` past its admission whose job is not in the job table yet
  /// (its pool's reservation, tree checks and start under way): a cancel meanwhile is kept for
  /// it rather than lost. The token names the note for the calls below.
  std::uint64_t begin_start(const std::string& job_id, JobOwner owner);
  /// The stop asked of the note `token` of `job_id` so far.
  std::optional<StopAsked> stop_asked(const std::string& job_id, std::uint64_t token) const;
  /// Removes the note; gives the stop asked of it, if one was. A start calls it once its job is
  /// in the table, so a cancel that finds no note finds the job there.
  std::optional<StopAsked> end_start(const std::string& job_id, std::uint64_t token);
  /// Asks `stop` of every start of `job_id` under way when `may_touch` allows the owner of each;
  /// when it refuses one, nothing is asked.
  template <class MayTouch>
  StartingCancel cancel_starting(const std::string& job_id, const MayTouch& may_touch,
                                 StopAsked stop) {
    StartingCancel result;
    std::lock_guard lock(starting_mu_);
    auto it = starting_.find(job_id);
    if (it == starting_.end()) return result;
    for (const StartingRecord& r : it->second) {
      if (!may_touch(r.owner)) {
        result.refused = r.owner;
        return result;
      }
    }
    for (StartingRecord& r : it->second) {
      if (!r.stop) r.stop = stop;
    }
    result.asked = !it->second.empty();
    return result;
  }

 private:
  /// The owner of the waiting, else the parked, record of `job_id` that `may_touch` refuses.
  /// Under the parked and waiting locks.
  template <class MayTouch>
  std::optional<JobOwner> refused_owner(const std::string& job_id,
                                        const MayTouch& may_touch) const {
    if (auto it = waiting_.find(job_id); it != waiting_.end() && !may_touch(it->second.owner)) {
      return it->second.owner;
    }
    if (auto it = parked_.find(job_id); it != parked_.end() && !may_touch(it->second.owner)) {
      return it->second.owner;
    }
    return std::nullopt;
  }

  /// One map's part of cancel, under its lock: the record taken out, to be dropped after the
  /// locks, and noted in `result`.
  template <class Entry>
  static std::optional<Entry> withdraw_record(std::map<std::string, Entry>& records,
                                              const std::string& job_id, QueuedCancel& result) {
    std::optional<Entry> taken;
    auto it = records.find(job_id);
    if (it == records.end()) return taken;
    result.withdrawn.push_back({it->second.token, it->second.mux});
    taken.emplace(std::move(it->second));
    records.erase(it);
    return taken;
  }

  mutable std::mutex running_mu_;
  std::map<std::string, RunningEntry> running_;  ///< by repository
  mutable std::mutex waiting_mu_;
  std::map<std::string, WaitingEntry> waiting_;  ///< by job id
  mutable std::mutex parked_mu_;
  std::map<std::string, ParkedEntry> parked_;    ///< by job id
  /// Taken alone, never with another of the registry's locks.
  mutable std::mutex starting_mu_;
  struct StartingRecord {
    std::uint64_t token = 0;
    JobOwner owner;
    std::optional<StopAsked> stop;
  };
  std::map<std::string, std::vector<StartingRecord>> starting_;  ///< by job id
  std::uint64_t next_start_token_ = 1;  ///< under starting_mu_
};

/// A submission's note of its start under way (ConnectionRegistry::begin_start), ended by
/// `end` or, on any other way out, by its destructor. Empty: nothing is noted.
class StartingNote {
 public:
  StartingNote() = default;
  StartingNote(std::shared_ptr<ConnectionRegistry> registry, std::string job_id, JobOwner owner)
      : registry_(std::move(registry)), job_id_(std::move(job_id)) {
    if (registry_) token_ = registry_->begin_start(job_id_, std::move(owner));
  }
  StartingNote(StartingNote&& o) noexcept
      : registry_(std::move(o.registry_)), job_id_(std::move(o.job_id_)), token_(o.token_) {
    o.registry_.reset();
  }
  StartingNote& operator=(StartingNote&& o) noexcept {
    if (this != &o) {
      (void)end();
      registry_ = std::move(o.registry_);
      job_id_ = std::move(o.job_id_);
      token_ = o.token_;
      o.registry_.reset();
    }
    return *this;
  }
  StartingNote(const StartingNote&) = delete;
  StartingNote& operator=(const StartingNote&) = delete;
  ~StartingNote() { (void)end(); }

  /// The stop asked so far; none once ended.
  std::optional<StopAsked> stop_asked() const {
    return registry_ ? registry_->stop_asked(job_id_, token_) : std::nullopt;
  }
  /// Ends the note (once); the stop asked of it, if one was.
  std::optional<StopAsked> end() {
    if (!registry_) return std::nullopt;
    std::shared_ptr<ConnectionRegistry> registry = std::move(registry_);
    registry_.reset();
    return registry->end_start(job_id_, token_);
  }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  std::string job_id_;
  std::uint64_t token_ = 0;
};

}  // namespace merovane::agent::serve
