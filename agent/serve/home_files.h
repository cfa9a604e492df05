#pragma once
// The files of the home that requests consult: config.toml, state.json and members.toml, each read again only
// when it changed (see file_cache.h), so a submission costs a look at each, not a parse.

#include <optional>

#include "agent/serve/file_cache.h"
#include "core/config/config.h"
#include "core/paths.h"
#include "core/roster/roster.h"
#include "core/state/switch_state.h"

namespace merovane::agent::serve {

struct HomeFiles {
  explicit HomeFiles(const core::paths::Paths& paths);

  /// The configuration; none when it cannot be loaded (callers use their defaults then).
  FileCache<std::optional<core::config::ConfigFile>> config;
  /// The switch as state::load reads it: a missing file is on, a corrupt one is moved aside and
  /// reads off.
  FileCache<core::state::SwitchState> switch_state;
  /// The members book; a missing or broken one is empty (every client memberless until mended).
  FileCache<core::roster::Book> book;
};

}  // namespace merovane::agent::serve
