/*
 * Keeps the drains and the record of an unkillable group, each under its own mutex. The public
 * drain methods take drain_mu_ and first drop expired entries, so their answers rest on drains
 * still in force. The group record works with the `degraded` flag, which unkillable_gone clears
 * once its probe no longer finds the recorded group.
 */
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
  // time() reports failure as -1, which would become a huge unsigned value and end every drain
  // with a deadline at once.
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

}  // namespace

void AdmissionFlags::end_passed_drains() {
  const std::uint64_t now = flags_now_unix_s();
  std::erase_if(drains_, [&](const DrainHold& d) {
    if (d.deadline == 0 || now < d.deadline) return false;
    MV_WARN(kTarget, "drain deadline passed with no update - admission reopens on its own",
            {{"holder", d.holder}});
    return true;
  });
}

bool AdmissionFlags::is_draining() {
  std::lock_guard lock(drain_mu_);
  end_passed_drains();
  return !drains_.empty();
}

std::vector<DrainHold> AdmissionFlags::drains() {
  std::lock_guard lock(drain_mu_);
  end_passed_drains();
  return drains_;
}

void AdmissionFlags::hold_drain(DrainHold drain) {
  std::lock_guard lock(drain_mu_);
  end_passed_drains();
  // Set again, it is as new: it lists after the others, as a pause set again does.
  std::erase_if(drains_, [&](const DrainHold& d) { return d.holder == drain.holder; });
  drains_.push_back(std::move(drain));
}

bool AdmissionFlags::lift_drain(std::string_view holder) {
  std::lock_guard lock(drain_mu_);
  end_passed_drains();
  return std::erase_if(drains_, [&](const DrainHold& d) { return d.holder == holder; }) > 0;
}

std::vector<std::string> AdmissionFlags::lift_drains_before(std::uint64_t epoch) {
  std::lock_guard lock(drain_mu_);
  end_passed_drains();
  std::vector<std::string> lifted;
  std::erase_if(drains_, [&](DrainHold& d) {
    // With `epoch` 5, a drain set at 4 is lifted and one set at 5 stays.
    if (d.switch_epoch >= epoch) return false;
    lifted.push_back(std::move(d.holder));
    return true;
  });
  return lifted;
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
      // Signal 0 only probes. EPERM means that a group exists, so just ESRCH counts as vanished. A
      // pgid of 0 is kept out above, as kill(0, 0) would probe the caller's own group.
      const bool vanished = ::kill(-unkillable_->pgid, 0) != 0 && errno == ESRCH;
      if (!vanished) {
        // Without a start identity a reused number cannot be told apart, so a group that answers
        // counts as the old one.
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
