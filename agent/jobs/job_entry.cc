/*
 * Derives a job's state from its live fields and settles who may have its output: the streams that
 * read it or the janitor. Both sides meet under output_mu_, where holds are counted; retiring
 * succeeds only at a count of zero, and from then on new holds are refused until restore_output.
 */
#include "agent/jobs/job_entry.h"

namespace merovane::agent::jobs {

std::string_view job_state_word(JobState state) {
  switch (state) {
    case JobState::running: return "running";
    case JobState::suspended: return "suspended";
    case JobState::cancelling: return "cancelling";
    case JobState::finished: return "finished";
    case JobState::quarantined: return "quarantined";
  }
  return "running";
}

JobState JobEntry::state() const {
  // Nullopt means still running, false finished and true quarantined. The outcome is looked at
  // first, so a job that ended after a stop is no longer reported as cancelling.
  auto quarantined = outcome->with([](const std::optional<JobOutcome>& o) -> std::optional<bool> {
    if (!o) return std::nullopt;
    return o->quarantine.has_value();
  });
  if (quarantined) return *quarantined ? JobState::quarantined : JobState::finished;
  {
    std::lock_guard lock(const_cast<std::mutex&>(stop_mu));
    if (stop_stage != 0) return JobState::cancelling;
  }
  return frozen.load() ? JobState::suspended : JobState::running;
}

JobEntry::OutputHold::~OutputHold() {
  std::lock_guard lock(entry_->output_mu_);
  --entry_->output_holds_;
}

std::shared_ptr<JobEntry::OutputHold> JobEntry::hold_output(
    const std::shared_ptr<JobEntry>& entry) {
  std::lock_guard lock(entry->output_mu_);
  if (entry->output_retired_) return nullptr;
  ++entry->output_holds_;
  return std::make_shared<OutputHold>(entry);
}

bool JobEntry::retire_output() {
  std::lock_guard lock(output_mu_);
  if (output_holds_ != 0) return false;
  output_retired_ = true;
  return true;
}

void JobEntry::restore_output() {
  std::lock_guard lock(output_mu_);
  output_retired_ = false;
}

bool JobEntry::is_running() const {
  return outcome->with([](const std::optional<JobOutcome>& o) { return !o.has_value(); });
}

}  // namespace merovane::agent::jobs
