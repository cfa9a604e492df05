#pragma once
// The presence policy: may the fleet claim this machine now, and how gently must running work
// behave? A pure function of one sample and the owner's knobs.

#include <optional>
#include <string>

#include "agent/presence/presence_state.h"
#include "core/config/config.h"

namespace merovane::agent::presence {

using core::config::PresencePolicy;
using core::config::PresenceSection;
using core::config::ReservedWindow;

/// The owner's knobs as the policy needs them, with the reserved-window test already made.
struct PolicyInputs {
  std::optional<double> quiet_secs;          ///< `quiet_secs` of the [presence] knobs
  std::optional<std::string> window_reason;  ///< the reason of the reserved window in force, if any
  bool in_window = false;                    ///< a reserved window is in force
  PresencePolicy policy = PresencePolicy::Auto;
};

/// The verdict for `signals` under `inputs`; no side effects.
Verdict decide(const Signals& signals, const PolicyInputs& inputs);

}  // namespace merovane::agent::presence
