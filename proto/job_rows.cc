/*
 * Converts job states between text and kind through a table indexed by the kind. Text that matches
 * no entry is stored, so it comes back unchanged.
 */
#include "proto/job_rows.h"

#include <array>

namespace merovane::proto::jobs {

namespace {

constexpr std::array<std::string_view, 7> kStateNames = {
    "queued", "parked", "running", "suspended", "cancelling", "finished", "quarantined"};

}  // namespace

JobState JobState::parse(std::string_view text) {
  for (std::size_t k = 0; k < kStateNames.size(); ++k) {
    if (kStateNames[k] == text) return JobState(static_cast<Kind>(k));
  }
  JobState state(Kind::other);
  state.other_ = std::string(text);
  return state;
}

std::string_view JobState::text() const {
  // `other` lies one past the table's end, so it must be handled before the lookup.
  if (kind_ == Kind::other) return other_;
  return kStateNames[static_cast<std::size_t>(kind_)];
}

}  // namespace merovane::proto::jobs
