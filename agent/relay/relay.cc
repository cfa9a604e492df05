#include "agent/relay/relay.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "core/paths.h"
#include "core/sys/error.h"
#include "core/sys/fd_io.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::relay {
namespace {

using core::sys::UniqueFd;

constexpr size_t kBuffer = 8192;

/// What to start so that a daemon answers: the worker's unit serves the user's own home; any
/// other home is served only by a `serve` started for it.
std::string start_remedy(const core::paths::Paths& paths) {
  if (core::paths::is_real_home(paths)) {
    return "start the worker: systemctl --user start merovane-worker.service";
  }
  return fmt::format("start a daemon for this home: MEROVANE_HOME={} merovaned serve",
                     paths.home.string());
}

/// Ends the process for the first direction to end, which decides its status; a later one waits
/// here until the process is gone. The other direction may still sit in a blocking read, so the
/// process ends where it stands.
[[noreturn]] void end_relay(int status, const std::string& message) {
  static std::mutex first;
  first.lock();
  if (status != kExitOk) {
    std::string line = fmt::format("merovaned relay: {}\n", message);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  std::_Exit(status);
}

[[noreturn]] void pump(int from, int to, const char* direction) {
  char buf[kBuffer];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) end_relay(kExitTempFail, fmt::format("{}: {}", direction, core::sys::errno_text(errno)));
    if (n == 0) end_relay(kExitOk, {});
    if (!core::sys::write_all(to, std::string_view(buf, static_cast<size_t>(n)))) {
      std::string why = errno == 0 ? "failed to write whole buffer" : core::sys::errno_text(errno);
      end_relay(kExitTempFail, fmt::format("{}: {}", direction, why));
    }
  }
}

void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  const size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n < 0x100) {
    out.push_back(0xd9);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x10000) {
    out.push_back(0xda);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xdb);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, std::string> gate_preface(const std::string& member) {
  std::vector<std::uint8_t> payload{0x82};
  put_str(payload, "t");
  put_str(payload, "gate");
  put_str(payload, "member");
  put_str(payload, member);
  const std::uint64_t len = payload.size() + 1;
  if (len > 0xffffffffu) return tl::unexpected(std::string("frame too long"));
  std::vector<std::uint8_t> frame;
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(len >> shift));
  frame.push_back(0);  // lane 0: control
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::string relay_stdio() {
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) return paths.error().text();
  const auto socket_path = paths->daemon_socket();

  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int err = 0;
  if (!sock) {
    err = errno;
  } else if (socket_path.native().size() >= sizeof addr.sun_path) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    int rc;
    do {
      rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) err = errno;
  }
  if (err != 0) {
    return fmt::format("merovaned relay: daemon not reachable at {}: {} - {}",
                       socket_path.string(), core::sys::errno_text(err), start_remedy(*paths));
  }
  // The client's first bytes (and the env values rendered for it afterwards) are for this
  // user's daemon alone: a socket another local user bound at this path, after renaming the
  // daemon's away, gets nothing.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) {
    return fmt::format("merovaned relay: cannot tell who serves {}: {}", socket_path.string(),
                       core::sys::errno_text(errno));
  }
  if (peer.uid != ::geteuid()) {
    return fmt::format(
        "merovaned relay: {} is served by uid {}, not by this user (uid {}) - refusing to relay "
        "to another user's process",
        socket_path.string(), peer.uid, ::geteuid());
  }

  // A peer that closed its end must be an error of that direction, not a signal that ends the
  // process with no word.
  ::signal(SIGPIPE, SIG_IGN);
  const char* member = std::getenv("MEROVANE_GATE_MEMBER");
  if (member != nullptr && *member != '\0') {
    auto preface = gate_preface(member);
    if (!preface) return fmt::format("merovaned relay: preface: {}", preface.error());
    std::string_view bytes(reinterpret_cast<const char*>(preface->data()), preface->size());
    if (!core::sys::write_all(sock.get(), bytes)) {
      std::string why = errno == 0 ? "failed to write whole buffer" : core::sys::errno_text(errno);
      return fmt::format("merovaned relay: preface: {}", why);
    }
  }

  // Standard input to the daemon on a thread of its own; the daemon's bytes to standard output
  // on this one, which needs no new thread scheduled before the first byte reaches the client.
  const int fd = sock.get();
  std::thread([fd] { pump(STDIN_FILENO, fd, "relay up"); }).detach();
  pump(fd, STDOUT_FILENO, "relay down");
}

}  // namespace merovane::agent::relay
