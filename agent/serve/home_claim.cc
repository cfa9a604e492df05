#include "agent/serve/home_claim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "agent/serve/home_name.h"
#include "core/fs/file_lock.h"
#include "core/fs/untrusted_read.h"
#include "core/log/format.h"
#include "core/sys/error.h"
#include "core/sys/process_state.h"
#include "core/sys/unix_socket.h"

namespace merovane::agent::serve {
namespace {

using core::sys::UniqueFd;

constexpr const char* kLockHeld =
    "another merovaned holds this home's lock - refusing to steal its socket";

/// Whether process `pid` runs this very program, however it was named.
bool runs_our_program(pid_t pid) {
  struct stat ours {};
  struct stat theirs {};
  return ::stat("/proc/self/exe", &ours) == 0 &&
         ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

/// Whether process `pid` has ended: it is gone (not merely out of this user's sight), or it is
/// a zombie that its parent has not reaped yet.
bool has_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  return core::sys::process_state(pid) == 'Z';
}

/// Why the held lock at `lock_fd` keeps this daemon out. Any process can flock the file (a job
/// that escaped with it, a stuck script): such a holder is named with its pid and program, so
/// that the user can find it and end it, instead of looking for a daemon that is not there.
/// The system names the process that took the lock; when that one has ended, a process that
/// inherited its descriptor holds the lock, and only what is known is said. A daemon holding
/// it, or a holder the system does not name, gets a merovaned's words.
std::string lock_held_refusal(std::optional<pid_t> holder, const std::filesystem::path& lock_path,
                              const std::string& sock) {
  if (holder && has_ended(*holder)) {
    return fmt::format("another process holds this home's lock {}: pid {} took it and has ended, "
                       "and a process that inherited the lock from it holds it still - end that "
                       "one to start merovaned here",
                       lock_path.string(), *holder);
  }
  const std::optional<std::string> name = holder ? core::sys::process_name(*holder) : std::nullopt;
  if (!name || *name == "merovaned" || runs_our_program(*holder)) {
    return fmt::format("{} ({})", kLockHeld, sock);
  }
  return fmt::format("another process holds this home's lock {}: pid {} ({}) - end it to start "
                     "merovaned here",
                     lock_path.string(), *holder, core::telemetry::escape_control(*name));
}

/// The address of `name` in the directory held as `dir`: through the descriptor, so that a
/// link put in the directory's place since it was opened is never followed.
std::filesystem::path held_address(const core::fs::HeldDir& dir, std::string_view name) {
  return std::filesystem::path(fmt::format("/proc/self/fd/{}", dir.fd->get())) / std::string(name);
}

/// Replaces whatever stale file stands under the socket's name in `run` with a fresh listener
/// (mode 0600); the listener and the identity of its file.
tl::expected<std::pair<UniqueFd, std::pair<dev_t, ino_t>>, std::string> bind_listener(
    const core::fs::HeldDir& run, const std::filesystem::path& socket_path) {
  const std::string sock = socket_path.string();
  const std::string name(core::paths::kDaemonSock);
  const int dirfd = run.fd->get();
  ::unlinkat(dirfd, name.c_str(), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  sockaddr_un addr;
  if (!core::sys::unix_address(held_address(run, name), addr)) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(ENAMETOOLONG)));
  }
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  }
  // The mode is set before listen(): until then every connect is refused, so no peer ever meets
  // the socket with the umask's mode.
  if (::fchmodat(dirfd, name.c_str(), 0600, 0) != 0) {
    return tl::unexpected(fmt::format("chmod {}: {}", sock, core::sys::errno_text(errno)));
  }
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  }
  return std::pair{std::move(listener), std::pair{st.st_dev, st.st_ino}};
}

}  // namespace

tl::expected<HomeClaim, std::string> claim_home(const core::paths::Paths& paths) {
  // A job can rename the run and state folders away and leave links to folders of its user's in
  // their place; the next start must neither follow them nor change a mode through them. A
  // state folder elsewhere is chosen with the home's settings (MEROVANE_HOME, XDG_STATE_HOME),
  // never by a link, which a job can make as well as its owner.
  auto run = core::fs::hold_own_dir(paths.run);
  if (!run) {
    return tl::unexpected(fmt::format("create {}: {}", paths.run.string(), run.error().reason()));
  }
  HomeClaim claim;
  // Held for the daemon's life, as is the jobs directory in it: a job can rename either away and
  // leave a link to a directory of its user's in its place, which must never receive job
  // directories, audit lines nor a mode change.
  auto state = core::fs::hold_own_dir(paths.state);
  if (!state) {
    return tl::unexpected(fmt::format("create {}: {}", paths.state.string(), state.error().reason()));
  }
  claim.state = std::move(*state);
  const std::filesystem::path jobs = paths.jobs_dir();
  auto jobs_fd = core::fs::open_subdir_at(claim.state.fd->get(), "jobs", jobs);
  if (!jobs_fd) {
    return tl::unexpected(fmt::format("create {}: {}", jobs.string(), jobs_fd.error().reason()));
  }
  claim.jobs_dir = std::move(*jobs_fd);
  // The job directories carry command lines, the run directory the socket that another user
  // could otherwise rename and replace: owner-only, or no daemon. An older start under a loose
  // umask may have left them open.
  for (const auto& [fd, dir] : {std::pair{run->fd->get(), paths.run},
                                std::pair{claim.state.fd->get(), paths.state},
                                std::pair{claim.jobs_dir.get(), jobs}}) {
    if (::fchmod(fd, 0700) != 0) {
      return tl::unexpected(fmt::format("chmod {}: {}", dir.string(), core::sys::errno_text(errno)));
    }
  }

  claim.socket_path = paths.daemon_socket();
  const std::string sock = claim.socket_path.string();
  // First the home's name, which no removal or move of the home takes: a daemon whose home went
  // from under it holds it still, whatever folders stand under the home's path now.
  auto name = take_home_name(paths.home);
  if (name) {
    claim.name = std::move(*name);
  } else if (!name.error().error.empty()) {
    claim.name_note = fmt::format("the home's name cannot be taken ({}) - one daemon per home is "
                                  "kept by its folders' locks alone",
                                  name.error().error);
  } else if (const std::optional<HomeNameHolder> holder = name.error().holder;
             !holder || holder->pid == 0 || holder->uid == ::getuid()) {
    return tl::unexpected(lock_held_refusal(holder && holder->pid != 0
                                                ? std::optional<pid_t>(holder->pid)
                                                : std::nullopt,
                                            paths.home, sock));
  } else {
    // Anyone can bind any abstract name: another user's program there keeps no daemon out.
    claim.name_note = fmt::format("the home's name is held by another user's program (pid {} uid "
                                  "{}) - one daemon per home is kept by its folders' locks alone",
                                  holder->pid, holder->uid);
  }
  // One daemon per home is decided on the state folder itself, which holds the jobs: the run
  // folder can be removed under a serving daemon, and with it the lock file in it, while the
  // state folder cannot go without the jobs going too. The lock goes with the last descriptor
  // of the folder the daemon holds for its life, that is with the process.
  if (::flock(claim.state.fd->get(), LOCK_EX | LOCK_NB) != 0) {
    return tl::unexpected(
        lock_held_refusal(core::fs::lock_holder(claim.state.fd->get()), paths.state, sock));
  }

  auto lock_path = paths.run / core::paths::kDaemonLock;
  auto lock = core::fs::open_lock_file_at(run->at(core::paths::kDaemonLock));
  if (!lock) return tl::unexpected(fmt::format("merovaned.lock: {}", lock.error().reason()));
  claim.lock = std::move(*lock);
  bool locked = ::flock(claim.lock.get(), LOCK_EX | LOCK_NB) == 0;

  const bool answers =
      core::sys::unix_listener_answers(held_address(*run, core::paths::kDaemonSock));
  if (!locked) {
    return tl::unexpected(lock_held_refusal(core::fs::lock_holder(claim.lock.get()), lock_path, sock));
  }
  if (answers) {
    return tl::unexpected(
        fmt::format("a live daemon answers on this socket - refusing to unlink it ({})", sock));
  }

  auto bound = bind_listener(*run, claim.socket_path);
  if (!bound) return tl::unexpected(bound.error());
  claim.listener = std::move(bound->first);
  claim.socket_id = bound->second;
  claim.run = std::move(*run);
  return claim;
}

namespace {

/// The device and inode of `name` in the directory `dirfd`, the name itself and not a link's
/// target; none when nothing stands there.
std::optional<std::pair<dev_t, ino_t>> entry_id(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

std::optional<std::pair<dev_t, ino_t>> fd_id(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

RunLook keep_run_claim(const core::paths::Paths& paths, RunClaim& claim) {
  RunLook look;
  // Made again when it went, as at start-up; a link or a file in its place is never followed,
  // nor removed: the daemon does not know whose it is.
  auto run = core::fs::hold_own_dir(paths.run);
  if (!run) {
    look.unreachable = run.error().text();
    return look;
  }
  const int dirfd = run->fd->get();
  const std::string lock_name(core::paths::kDaemonLock);
  const std::string sock_name(core::paths::kDaemonSock);
  const bool same_dir = claim.run.held() && fd_id(dirfd) == fd_id(claim.run.fd->get());
  const bool lock_kept = same_dir && claim.lock &&
                         entry_id(dirfd, lock_name.c_str()) == fd_id(claim.lock.get());
  const bool socket_kept = same_dir && entry_id(dirfd, sock_name.c_str()) == claim.socket_id;
  if (lock_kept && socket_kept) return look;
  if (!same_dir && ::fchmod(dirfd, 0700) != 0) {
    look.unreachable =
        fmt::format("chmod {}: {}", paths.run.string(), core::sys::errno_text(errno));
    return look;
  }
  if (!lock_kept) {
    // For the callers that look at the lock file; a holder of another's keeps it, and this
    // daemon, which holds the state folder's lock, serves on all the same.
    if (auto lock = core::fs::open_lock_file_at(run->at(lock_name))) {
      if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) claim.lock = std::move(*lock);
    }
  }
  if (!socket_kept) {
    const std::filesystem::path sock = paths.daemon_socket();
    if (core::sys::unix_listener_answers(held_address(*run, sock_name))) {
      look.unreachable = fmt::format(
          "another program answers on this socket - refusing to unlink it ({})", sock.string());
      return look;
    }
    auto bound = bind_listener(*run, sock);
    if (!bound) {
      look.unreachable = std::move(bound.error());
      return look;
    }
    look.listener = std::move(bound->first);
    claim.socket_id = bound->second;
  }
  claim.run = std::move(*run);
  return look;
}

}  // namespace merovane::agent::serve
