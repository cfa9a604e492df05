#pragma once
// The count of detached tasks under way whose end a stopping daemon waits for (the workspace
// tasks: a git run cut off by the exit leaves its client without an answer and the next
// daemon's apply meeting a half-done one).
//
//   TasksInFlight::Ticket ticket = shared->workspace_tasks->enter();  // before the spawn
//   asio::co_spawn(ex, workspace_apply_task(..., std::move(ticket)), log_panics());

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

   private:
    friend class TasksInFlight;
    explicit Ticket(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {
      count_->fetch_add(1, std::memory_order_acq_rel);
    }
    void leave() {
      if (count_) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_acq_rel);
    }
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
  };

  Ticket enter() { return Ticket(count_); }
  std::uint64_t count() const { return count_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace merovane::agent::serve
