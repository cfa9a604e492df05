#pragma once
// The connections a stopping daemon answers before it ends. Each live connection registers how
// it finishes: it reads nothing more, answers every request it had read (new jobs get the
// restarting refusal), tells the jobs it left queued that they will not start here, and waits
// until those answers have left. The drain asks them all and waits a short bound.
//
//   std::uint64_t id = shared->last_answers->add(finish);   // when the connection starts
//   shared->last_answers->remove(id);                       // when it is torn down
//   shared->last_answers->set_intake(take_waiting);         // once, before connections come
//   shared->last_answers->finish_all();                     // the drain, at its end
//   while (shared->last_answers->pending() > 0) ...         // bounded

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/serve/tasks_in_flight.h"

namespace merovane::agent::serve {

class LastAnswers {
 public:
  /// Starts a connection's finish; the ticket is held until its answers have left.
  using Finish = std::function<void(TasksInFlight::Ticket)>;

  /// Registers a connection's finish; one that comes after finish_all (a connection accepted
  /// while the daemon ends) is started at once.
  std::uint64_t add(Finish finish) {
    std::uint64_t id = 0;
    bool late = false;
    {
      std::lock_guard lock(mu_);
      id = next_++;
      finishers_.emplace(id, finish);
      late = finishing_;
    }
    if (late) finish(pending_.enter());
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    finishers_.erase(id);
  }
  /// What finish_all does first: take the connections still waiting to be accepted, so that
  /// they are registered (and so finished) with the others.
  void set_intake(std::function<void()> intake) {
    std::lock_guard lock(mu_);
    intake_ = std::move(intake);
  }
  /// True once finish_all has begun.
  bool finishing() const {
    std::lock_guard lock(mu_);
    return finishing_;
  }
  /// Starts the finish of every connection registered now, each counted until it is done.
  void finish_all() {
    std::function<void()> intake;
    {
      std::lock_guard lock(mu_);
      intake = intake_;
    }
    if (intake) intake();
    std::vector<Finish> all;
    {
      std::lock_guard lock(mu_);
      finishing_ = true;
      for (auto& [id, finish] : finishers_) all.push_back(finish);
    }
    // Outside the lock: a finish may end its connection, whose teardown removes it.
    for (Finish& finish : all) finish(pending_.enter());
  }
  /// Connections whose finish has not ended yet.
  std::uint64_t pending() const { return pending_.count(); }

  /// Held by a connection's finish for as long as it waits for the connection's opening (a
  /// census still under way): the stop is then held by an opening, not by an answer.
  class OpeningWait {
   public:
    explicit OpeningWait(std::atomic<std::uint64_t>& count) : count_(&count) { ++*count_; }
    OpeningWait(const OpeningWait&) = delete;
    OpeningWait& operator=(const OpeningWait&) = delete;
    ~OpeningWait() { --*count_; }

   private:
    std::atomic<std::uint64_t>* count_;
  };
  OpeningWait wait_on_opening() { return OpeningWait(openings_waited_); }
  /// True while some connection's finish waits for its opening.
  bool waits_on_an_opening() const { return openings_waited_.load() > 0; }

 private:
  mutable std::mutex mu_;
  std::function<void()> intake_;
  std::map<std::uint64_t, Finish> finishers_;
  std::uint64_t next_ = 1;
  bool finishing_ = false;  ///< under mu_: finish_all was called
  TasksInFlight pending_;
  std::atomic<std::uint64_t> openings_waited_{0};
};

}  // namespace merovane::agent::serve
