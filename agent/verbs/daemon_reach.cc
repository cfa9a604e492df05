/*
 * Tells whether a home's daemon runs and, when a connection to it failed, puts the cause into
 * words. The lock decides first: a pid is sought only when it is held. That pid is later compared
 * with the peer the connection met, and a timeout is the answer left when no other cause fits.
 */
#include "agent/verbs/daemon_reach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/serve/home_name.h"
#include "agent/verbs/switch_verbs.h"
#include "core/fs/file_lock.h"
#include "core/sys/error.h"
#include "core/sys/process_state.h"
#include "core/sys/unique_fd.h"
#include "core/text/escape.h"

namespace merovane::agent::verbs {
namespace {

/// The holder of the flock on `name` (in `dir` when given), opened without following a link.
std::optional<pid_t> holder_of(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at the path; a failed open gives no
  // holder.
  core::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return core::fs::lock_holder(fd.get());
}

std::string stopped_words(pid_t pid) {
  return fmt::format("the daemon (pid {}) is stopped (SIGSTOP or Ctrl-Z) - `kill -CONT {}` lets "
                     "it go on",
                     pid, pid);
}

}  // namespace

DaemonFound find_daemon(const core::paths::Paths& paths) {
  DaemonFound found;
  found.runs = daemon_lock_held(paths);
  // Both "not held" and "cannot be told" end here, with no pid.
  if (found.runs != true) return found;
  // A holder of the name under another uid is passed over, and the locks are asked instead.
  if (const auto holder = serve::home_name_holder(paths.home);
      holder && holder->pid > 0 && holder->uid == ::getuid()) {
    found.pid = holder->pid;
    return found;
  }
  found.pid = holder_of(paths.state);
  if (!found.pid) found.pid = holder_of(paths.run / core::paths::kDaemonLock);
  return found;
}

std::string unreached_why(const core::paths::Paths& paths, const LocalConnect& missed,
                          const DaemonFound& daemon, std::chrono::milliseconds limit) {
  const std::string sock = paths.daemon_socket().string();
  if (missed.reach == LocalReach::kNotFollowed) return missed.why;
  // Checked before the socket errors and the timeout: the kernel can still queue connections for a
  // stopped process, which would otherwise look merely slow.
  if (missed.peer_stopped && missed.peer_pid) return stopped_words(*missed.peer_pid);
  if (daemon.pid && core::sys::process_stopped(*daemon.pid)) return stopped_words(*daemon.pid);
  if (missed.reach == LocalReach::kNoDaemon) {
    switch (missed.connect_error) {
      case 0:
      case ENOENT:
        return fmt::format("no socket at {} (moved or removed) - the daemon makes it again "
                           "within seconds where it can",
                           sock);
      case ECONNREFUSED:
        return fmt::format("nothing listens on {} - the daemon makes its socket again within "
                           "seconds where it can",
                           sock);
      case EACCES:
      case EPERM:
        return fmt::format("{}: permission denied - the run folder {} or the socket lets its "
                           "user in no more (its mode)",
                           sock, paths.run.string());
      default:
        return fmt::format("connect {}: {}", sock, core::sys::errno_text(missed.connect_error));
    }
  }
  // Needs both pids; with either unknown, a mismatch cannot be shown and the timeout wording is
  // used.
  if (missed.peer_pid && daemon.pid && *missed.peer_pid != *daemon.pid) {
    const std::optional<std::string> name = core::sys::process_name(*missed.peer_pid);
    // A process can choose its own name, so control characters are escaped before it is shown.
    return fmt::format("another program (pid {}{}) listens on {}, not the daemon (pid {})",
                       *missed.peer_pid,
                       name ? ", " + core::text::escape_controls(*name) : std::string(), sock,
                       *daemon.pid);
  }
  // Fractions survive the division: 1500 ms reads "1.5 s", 2000 ms "2 s".
  return fmt::format("it did not answer on {} within {:g} s", sock,
                     static_cast<double>(limit.count()) / 1000.0);
}

std::string unreached_words(const std::string& why) {
  return fmt::format("running, but cannot be reached - {}", why);
}

}  // namespace merovane::agent::verbs
