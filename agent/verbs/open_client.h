#pragma once
// `resume`'s second half: a drain lives in the running daemon alone, so after the switch is
// written the verb asks the daemon to open. The daemon lifts any drain the switch's new write at
// the machine outranks; its answer is what the verb may tell.

#include <chrono>
#include <filesystem>
#include <string>

#include "agent/verbs/local_connection.h"

namespace merovane::agent::verbs {

/// What the daemon made of the open.
struct DaemonOpen {
  enum class Kind {
    kNoDaemon,  ///< nothing accepts on the socket: no daemon, so no drain either
    kOpened,    ///< admission_changed: the daemon admits work as far as the switch goes
    kRefused,   ///< an error: `message` is the daemon's text
    kNoAnswer,  ///< no hello or no answer within the limit, or the connection ended
  };
  Kind kind = Kind::kNoDaemon;
  std::string message;
};

/// Connects to `socket` as "merovaned-resume@<node name>", sends set_admission open with
/// `reason` and waits at most `limit` for the hello and again for the answer. Runs its own
/// single-threaded runtime to the end; a runtime that cannot be built counts as no answer.
/// `missed`, when given, gets how far the connection came when there was no answer.
DaemonOpen ask_daemon_to_open(const std::filesystem::path& socket, const std::string& reason,
                              std::chrono::milliseconds limit, LocalConnect* missed = nullptr,
                              std::optional<pid_t> daemon = std::nullopt);

}  // namespace merovane::agent::verbs
