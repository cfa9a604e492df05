#pragma once
// The files of the home that requests and frames consult: config.toml, state.json, members.toml
// and the coordinator's runtime file, each read again only when it changed (see
// core/fs/file_cache.h), so a request or a frame costs a look at each, not a parse.

#include <optional>

#include "core/config/config.h"
#include "core/fs/file_cache.h"
#include "core/paths.h"
#include "core/roster/roster.h"
#include "core/state/runtime_state.h"
#include "core/state/switch_state.h"

namespace merovane::core::state {

struct HomeFiles {
  explicit HomeFiles(const paths::Paths& paths);

  /// The configuration; none when it cannot be loaded (callers use their defaults then).
  fs::FileCache<std::optional<config::ConfigFile>> config;
  /// The switch as state::load reads it: a missing file is on, a corrupt one is moved aside and
  /// reads off.
  fs::FileCache<SwitchState> switch_state;
  /// The members book; a missing or broken one is empty (every client memberless until mended).
  fs::FileCache<roster::Book> book;
  /// The coordinator's runtime state; a missing or unreadable file is the empty state.
  fs::FileCache<RuntimeState> runtime;
};

}  // namespace merovane::core::state
