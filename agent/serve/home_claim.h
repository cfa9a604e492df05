#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/fs/held_dir.h"
#include "core/paths.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::serve {

/// What a daemon holds of its home while it lives: the lock on `merovaned.lock` (never released
/// before the process ends), the listening socket `merovaned.sock`, the state directory and the
/// jobs directory in it.
struct HomeClaim {
  /// The home's name outside its tree (home_name.h), held for the process's life: a home removed
  /// or moved under the daemon takes its lock files with it, never this. Unset when another
  /// user's program squats the name (`name_note` says so): the folders' locks alone then keep
  /// a second daemon out.
  core::sys::UniqueFd name;
  std::optional<std::string> name_note;
  /// `merovaned.lock` in the run directory, kept for the callers that look at it; what keeps a
  /// second daemon out is the lock on `state`, which removing the run directory cannot take.
  core::sys::UniqueFd lock;
  /// The state directory, opened once without following a link; mode 0700. Everything the daemon
  /// writes in it goes through this handle.
  core::fs::HeldDir state;
  /// `jobs` in it, opened without following a link; mode 0700.
  core::sys::UniqueFd jobs_dir;
  core::sys::UniqueFd listener;  ///< bound, mode 0600, listening, non-blocking, close-on-exec
  std::filesystem::path socket_path;
  /// The run directory the socket was bound in, opened without following a link.
  core::fs::HeldDir run;
  /// The device and inode of the socket file as bound: another file under its name is not ours.
  std::pair<dev_t, ino_t> socket_id{};
};

/// The run directory, its lock file and the socket as a serving daemon made them last.
struct RunClaim {
  core::fs::HeldDir run;
  core::sys::UniqueFd lock;
  std::pair<dev_t, ino_t> socket_id{};
};

/// What a look at the run directory found.
struct RunLook {
  /// A fresh listener when the run directory or the socket had gone and was made again.
  core::sys::UniqueFd listener;
  /// Why the daemon cannot be reached, when it could not make them again (a link in the run
  /// directory's place, another program's socket under the name ...).
  std::optional<std::string> unreachable;
};

/// Checks that the run directory, its lock file and the socket under `paths` are still those of
/// `claim`; makes whatever went again (the directory, owner-only; the lock file, locked; a fresh
/// listener) and updates `claim`. Never follows a link at the run directory, never unlinks a
/// socket that answers. Blocking.
RunLook keep_run_claim(const core::paths::Paths& paths, RunClaim& claim);

/// Creates the run, state and jobs directories (a link or a file in place of any of them is
/// refused with a text naming it, never followed), takes the lock without waiting, probes the
/// socket and refuses to steal a live daemon's socket, then replaces a stale socket file with a
/// fresh listener. The error is the text `serve` ends with.
tl::expected<HomeClaim, std::string> claim_home(const core::paths::Paths& paths);

}  // namespace merovane::agent::serve
