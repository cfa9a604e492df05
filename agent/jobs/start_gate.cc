/*
 * Counts the starts under way under one mutex, so each start is either waited for by the exit or
 * turned away with an empty pass.
 */
#include "agent/jobs/start_gate.h"

namespace merovane::agent::jobs {

StartGate::Pass StartGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return Pass();
  ++passes_;
  return Pass(this);
}

void StartGate::leave() {
  std::lock_guard lock(mu_);
  if (--passes_ == 0) ended_.notify_all();
}

bool StartGate::close_and_wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closed_ = true;
  // With no pass out this returns true at once.
  return ended_.wait_until(lock, deadline, [this] { return passes_ == 0; });
}

bool StartGate::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace merovane::agent::jobs
