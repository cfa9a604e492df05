/*
 * Builds the placeholder that holds until a first sample exists: a person is assumed present, jobs
 * are demoted but not frozen, and `sampled` keeps its false default.
 */
#include "agent/presence/presence_state.h"

namespace merovane::agent::presence {

PresenceState initial_presence_state() {
  PresenceState state;
  state.verdict.reasons = {"signals warming up"};
  state.verdict.note = "signals warming up";
  state.verdict.claimable = false;
  state.verdict.hard_gate = true;
  state.verdict.demote = true;
  state.verdict.freeze = false;
  state.verdict.present = true;
  state.verdict.kind = PresenceKind::kActive;
  return state;
}

}  // namespace merovane::agent::presence
