#pragma once
// Warm names: the worktree-relative names every workspace operation treats as cache rather than
// source (the apply's clean spares them, tree ids and snapshots leave them out, a broken
// worktree's target/ is carried over). And parity probes: named commands whose first output line
// lets a client check that two workers would build alike.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proto/control/workspace_records.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// Always first, in this order.
inline constexpr const char* kDefaultWarm[] = {"target", ".env", "node_modules", ".venv"};

/// The defaults followed by the requested names, each with its trailing "/" dropped, skipped
/// when empty, absolute, holding an empty, "." or ".." piece, or already listed. (A "." or ".git"
/// name would let the cache collection remove the worktree or its repository.)
std::vector<std::string> normalise_warm(const std::vector<std::string>& requested);

/// The pool's warm list: the recorded one, else the defaults and the contract file's "warm"
/// strings (remembered only when the file was read).
std::vector<std::string> warm_paths(WorkspaceManager& manager, const std::string& pool);

/// One answer per probe, in order: `MEROVANE_SIM_PARITY`'s text for a listed name when
/// simulations apply, else the trimmed first line the probe prints in `worktree` within `bound`
/// (with `login_path` as PATH), else none (and a warning).
std::vector<proto::control::ParityAnswer> parity_answers(
    const std::filesystem::path& worktree, const std::optional<std::string>& login_path,
    const std::vector<proto::control::ParityProbe>& probes,
    std::chrono::milliseconds bound = std::chrono::seconds(20));

/// True when `MEROVANE_ALLOW_SIMULATE` is exactly "1" (read on every call).
bool simulations_allowed();

}  // namespace merovane::agent::workspace
