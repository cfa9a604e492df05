#include "agent/serve/home_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agent/jobs/job_files.h"
#include "core/fs/file_lock.h"
#include "core/sys/error.h"
#include "core/sys/unix_socket.h"

namespace merovane::agent::serve {
namespace {

using core::sys::UniqueFd;

tl::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  return {};
}

}  // namespace

tl::expected<HomeClaim, std::string> claim_home(const core::paths::Paths& paths) {
  if (auto r = create_dirs(paths.run); !r) return tl::unexpected(r.error());
  if (auto r = create_dirs(paths.state); !r) return tl::unexpected(r.error());
  HomeClaim claim;
  // Opened once and held for the daemon's life: a job can replace the name by a link to a
  // directory of its user's, which must never receive job directories nor a mode change.
  const std::filesystem::path jobs = paths.jobs_dir();
  auto jobs_fd = agent::jobs::open_jobs_dir(jobs);
  if (!jobs_fd) {
    return tl::unexpected(fmt::format("create {}: {}", jobs.string(), jobs_fd.error().reason()));
  }
  claim.jobs_dir = std::move(*jobs_fd);
  // The job directories carry command lines, the run directory the socket that another user
  // could otherwise rename and replace: owner-only, or no daemon. An older start under a loose
  // umask may have left them open.
  for (const auto& dir : {paths.run, paths.state}) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      return tl::unexpected(fmt::format("chmod {}: {}", dir.string(), core::sys::errno_text(errno)));
    }
  }
  if (::fchmod(claim.jobs_dir.get(), 0700) != 0) {
    return tl::unexpected(fmt::format("chmod {}: {}", jobs.string(), core::sys::errno_text(errno)));
  }

  auto lock_path = paths.run / core::paths::kDaemonLock;
  auto lock = core::fs::open_lock_file(lock_path);
  if (!lock) return tl::unexpected(fmt::format("merovaned.lock: {}", lock.error().reason()));
  claim.lock = std::move(*lock);
  bool locked = ::flock(claim.lock.get(), LOCK_EX | LOCK_NB) == 0;

  claim.socket_path = paths.daemon_socket();
  const std::string sock = claim.socket_path.string();
  constexpr const char* kLockHeld =
      "another merovaned holds this home's lock - refusing to steal its socket";
  if (core::sys::unix_listener_answers(claim.socket_path)) {
    return tl::unexpected(fmt::format(
        "{} ({})", locked ? "a live daemon answers on this socket - refusing to unlink it" : kLockHeld,
        sock));
  }
  if (!locked) return tl::unexpected(fmt::format("{} ({})", kLockHeld, sock));

  ::unlink(sock.c_str());
  sockaddr_un addr;
  claim.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!claim.listener) return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  if (!core::sys::unix_address(claim.socket_path, addr)) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(ENAMETOOLONG)));
  }
  if (::bind(claim.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  }
  // The mode is set before listen(): until then every connect is refused, so no peer ever meets
  // the socket with the umask's mode.
  if (::chmod(sock.c_str(), 0600) != 0) {
    return tl::unexpected(fmt::format("chmod {}: {}", sock, core::sys::errno_text(errno)));
  }
  if (::listen(claim.listener.get(), SOMAXCONN) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", sock, core::sys::errno_text(errno)));
  }
  return claim;
}

}  // namespace merovane::agent::serve
