#pragma once
// The starts under way that make files in the jobs directory, for an exit to wait for: a process
// that ends between a job directory's making and its start record leaves a directory the next
// daemon cannot tell from a job that died with it.
//
//   StartGate::Pass pass = table.start_gate.enter();   // before anything is made on disk
//   if (!pass) return refused("worker is restarting ...");
//   ...                                                 // the directory, the spools, the record
//
//   table.start_gate.close_and_wait(deadline);         // the exit: nothing new, the rest ends

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace merovane::agent::jobs {

class StartGate {
 public:
  /// One start's place, held until it has entered its job into the table or taken back what it
  /// made. Passes nest: a start inside another's holds one of its own.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        leave();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { leave(); }
    /// False for the empty pass a closed gate gives.
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class StartGate;
    explicit Pass(StartGate* gate) : gate_(gate) {}
    void leave() {
      if (StartGate* gate = std::exchange(gate_, nullptr)) gate->leave();
    }
    StartGate* gate_ = nullptr;
  };

  /// A pass for one start; an empty one once the gate is closed.
  Pass enter();
  /// Closes the gate for good, then waits until every pass given before has ended, at most until
  /// `deadline`; true when they all did.
  bool close_and_wait(std::chrono::steady_clock::time_point deadline);
  /// True once close_and_wait was called.
  bool closed() const;

 private:
  void leave();
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::uint64_t passes_ = 0;
  bool closed_ = false;
};

}  // namespace merovane::agent::jobs
