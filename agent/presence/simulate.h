#pragma once
// Simulated presence signals, for tests and demos on machines without sensors or a console:
//
//   MEROVANE_ALLOW_SIMULATE=1 MEROVANE_SIM_SIGNALS='idle=90,assertion=1,mem=0' merovaned serve
//
// They are taken only when MEROVANE_ALLOW_SIMULATE is exactly "1"; the daemon warns that this is
// never a production posture.

#include <optional>
#include <string>
#include <string_view>

#include "agent/presence/presence_state.h"

namespace merovane::agent::presence {

/// The value of MEROVANE_SIM_SIGNALS when MEROVANE_ALLOW_SIMULATE is exactly "1" and both are
/// valid UTF-8; none otherwise (also when MEROVANE_SIM_SIGNALS is unset).
std::optional<std::string> simulated_signals();

/// The sample a simulated text describes. Defaults: both idle times 100000 s, memory level 1,
/// cpu level 0, thermal level 0 (known), on mains, nothing locked or held awake. The text is a
/// comma-separated list of key=value pieces applied left to right (unknown keys and pieces
/// without "=" are ignored; key and value are trimmed):
///   idle=<float>     both idle times (not a number: no idle times at all)
///   remote=1         console idle 1 s while input idle stays: remote use (put it after idle)
///   locked=1 | assertion=1   the console is locked | the display is held awake (else false)
///   ac=1             on mains (any other value: on battery)
///   mem=<u32> | cpu=<u32>    pressure levels (not a number: that probe failed)
///   thermal=<u8>     thermal level (not a number, or above 255: the thermal probe failed)
Signals parse_sim_signals(std::string_view text);

}  // namespace merovane::agent::presence
