#pragma once
// The count of tasks under way whose end a stopping daemon waits for: the workspace tasks (a git
// run cut off by the exit leaves its client without an answer and the next daemon's apply
// meeting a half-done one) and the submissions past their admission (one cut off may have made
// its job's directory, or started its job, with no answer to its client).
//
//   TasksInFlight::Ticket ticket = shared->workspace_tasks->enter();  // before the spawn
//   asio::co_spawn(ex, workspace_apply_task(..., std::move(ticket)), log_panics());
//
// The count and the restarting flag are both sequentially consistent: a task that enters and
// then finds the flag clear is seen by a drain that set the flag and then counts, so a task is
// either counted by the drain or sees the drain and refuses its work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace merovane::agent::serve {

class TasksInFlight {
 public:
  /// One task's place in the count, taken before the task is spawned and moved into it. The
  /// count falls when the ticket goes, however the task ends: answered, thrown out of, or
  /// destroyed before it ever ran.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept : count_(std::move(other.count_)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        leave();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { leave(); }
    /// True while the ticket holds a place in a count.
    explicit operator bool() const { return count_ != nullptr; }

   private:
    friend class TasksInFlight;
    explicit Ticket(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {
      count_->fetch_add(1, std::memory_order_seq_cst);
    }
    void leave() {
      if (count_) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_seq_cst);
    }
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
  };

  Ticket enter() { return Ticket(count_); }
  std::uint64_t count() const { return count_->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace merovane::agent::serve
