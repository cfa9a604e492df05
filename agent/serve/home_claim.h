#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "core/fs/held_dir.h"
#include "core/paths.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::serve {

/// What a daemon holds of its home while it lives: the lock on `merovaned.lock` (never released
/// before the process ends), the listening socket `merovaned.sock`, the state directory and the
/// jobs directory in it.
struct HomeClaim {
  core::sys::UniqueFd lock;
  /// The state directory, opened once without following a link; mode 0700. Everything the daemon
  /// writes in it goes through this handle.
  core::fs::HeldDir state;
  /// `jobs` in it, opened without following a link; mode 0700.
  core::sys::UniqueFd jobs_dir;
  core::sys::UniqueFd listener;  ///< bound, mode 0600, listening, non-blocking, close-on-exec
  std::filesystem::path socket_path;
};

/// Creates the run, state and jobs directories (a link or a file in place of any of them is
/// refused with a text naming it, never followed), takes the lock without waiting, probes the
/// socket and refuses to steal a live daemon's socket, then replaces a stale socket file with a
/// fresh listener. The error is the text `serve` ends with.
tl::expected<HomeClaim, std::string> claim_home(const core::paths::Paths& paths);

}  // namespace merovane::agent::serve
