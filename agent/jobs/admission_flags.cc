#include "agent/jobs/admission_flags.h"
#include "agent/jobs/log_target.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "agent/jobs/spawn.h"
#include "core/log/log.h"

namespace merovane::agent::jobs {
namespace {

std::uint64_t flags_now_unix_s() {
  std::time_t t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

}  // namespace

bool AdmissionFlags::is_draining() {
  if (!draining.load(std::memory_order_acquire)) return false;
  std::uint64_t deadline = drain_deadline.load(std::memory_order_acquire);
  if (deadline == 0 || flags_now_unix_s() < deadline) return true;
  // Only the caller that ends the drain logs it.
  bool expected = true;
  if (draining.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
    drain_deadline.store(0, std::memory_order_release);
    MV_WARN(kTarget, "drain deadline passed with no update - admission reopens on its own");
  }
  return false;
}

std::optional<std::string> AdmissionFlags::drain_note() {
  if (!is_draining()) return std::nullopt;
  std::lock_guard lock(note_mu_);
  return drain_note_;
}

void AdmissionFlags::set_drain_note(std::optional<std::string> note) {
  std::lock_guard lock(note_mu_);
  drain_note_ = std::move(note);
}

std::optional<UnkillableGroup> AdmissionFlags::unkillable() const {
  std::lock_guard lock(unkillable_mu_);
  return unkillable_;
}

void AdmissionFlags::set_unkillable(std::optional<UnkillableGroup> group) {
  std::lock_guard lock(unkillable_mu_);
  unkillable_ = std::move(group);
}

bool AdmissionFlags::unkillable_gone() {
  if (!degraded.load()) return false;
  {
    std::lock_guard lock(unkillable_mu_);
    if (unkillable_ && unkillable_->pgid != 0) {
      const bool vanished = ::kill(-unkillable_->pgid, 0) != 0 && errno == ESRCH;
      if (!vanished) {
        if (unkillable_->leader_start.empty()) return false;
        auto now = process_start_identity(static_cast<pid_t>(unkillable_->pid));
        if (now && *now == unkillable_->leader_start) return false;
      }
    }
  }
  degraded.store(false);
  std::lock_guard lock(unkillable_mu_);
  unkillable_.reset();
  return true;
}

}  // namespace merovane::agent::jobs
