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
  /// `started_with`: the configuration the program loaded at its start, kept while a later
  /// version of the file fails to load.
  explicit HomeFiles(const paths::Paths& paths,
                     std::optional<config::ConfigFile> started_with = std::nullopt);

  /// The configuration last loaded: a version of the file that fails to load (a typo saved
  /// while the program runs) is logged once and leaves the one before it in force, since the
  /// defaults could undo what the owner set (probes refused, say). None only when no version
  /// ever loaded (callers use their defaults then).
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
