#pragma once
// Restarts a worker daemon through the worker's own service manager, over the worker's ssh dial:
// a small script sent as the remote command prints one verdict line, which is parsed and logged.
// The supervisor decides when; the duty object keeps the outage's incident.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/config/workers.h"
#include "core/paths.h"

namespace merovane::coord {

/// What the worker's service manager said.
struct RepairOutcome {
  std::string verdict;
  std::string said;
  bool ok = false;

  bool operator==(const RepairOutcome&) const = default;
};

/// Reads the script's output: the first line that begins with "verdict=" (none: "no-verdict"
/// with the first 200 characters of the trimmed output). `exit_ok`: the command exited with 0.
RepairOutcome parse_repair_verdict(std::string_view output, bool exit_ok);

/// The repair script for a worker of `platform`, placeholders filled. One line, so any login
/// shell passes it to `sh` unchanged.
std::string repair_script(core::config::Platform platform);

/// The remote command: "sh -c" and the script as one quoted word, so the worker's login shell
/// (which may not be a POSIX one) only starts `sh`.
std::string repair_remote_command(core::config::Platform platform);

/// The limit of a repair attempt over a link that last took `reach` to be welcomed: `limit`, or
/// four times that reach when more (the attempt dials as the link does, then runs its script).
std::chrono::milliseconds repair_limit_for(std::chrono::milliseconds limit,
                                           std::optional<std::chrono::steady_clock::duration> reach);

/// One repair attempt for `row`: none when the row cannot be dialled by ssh, ssh could not be
/// started or `limit` passed; every case is logged. The outcome's texts are `shown_text`.
asio::awaitable<std::optional<RepairOutcome>> try_repair_daemon(
    core::paths::Paths paths, core::config::WorkerEntry row,
    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace merovane::coord
