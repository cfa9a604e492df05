#pragma once
// A member's `resume` through the gate: it lifts that member's own pauses (the one its gate's
// `pause` set, the one its client's admission request set), as its gate's `pause` is its own,
// and never the machine's switch or another holder's pause.

#include <string>

#include "core/paths.h"

namespace merovane::agent::verbs {

/// Lifts every pause held by "member <member>" in state.json, audited, and says what still
/// refuses work and who lifts it. 0; 64 for a name no member can have; 70 when the switch
/// cannot be written.
int member_resume_cmd(const core::paths::Paths& paths, const std::string& member);

}  // namespace merovane::agent::verbs
