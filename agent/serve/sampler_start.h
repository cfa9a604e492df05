#pragma once
// The presence sampler as the serve body starts it: its knobs and veto from the home.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "agent/presence/sampler.h"
#include "core/paths.h"

namespace merovane::agent::serve {

/// Starts the presence sampler and gives its receiving end.
tl::expected<presence::PresenceReceiver, std::string> start_presence(
    const core::paths::Paths& paths, const std::optional<std::string>& simulated);

}  // namespace merovane::agent::serve
