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

bool JobEntry::is_running() const {
  return outcome->with([](const std::optional<JobOutcome>& o) { return !o.has_value(); });
}

}  // namespace merovane::agent::jobs
