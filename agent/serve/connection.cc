#include "agent/serve/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

constexpr std::string_view kTarget = "merovaned::serve";

}  // namespace

std::optional<PeerCred> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  PeerCred out;
  out.uid = cred.uid;
  if (cred.pid > 0) out.pid = cred.pid;
  return out;
}

std::optional<std::string> peer_refusal(const std::optional<PeerCred>& cred, uid_t own_uid) {
  if (!cred) return std::string("the peer's credential could not be read - refused");
  if (cred->uid != own_uid) {
    return fmt::format("peer uid {} is not this daemon's uid {} - refused", cred->uid, own_uid);
  }
  return std::nullopt;
}

std::string peer_text(const PeerCred& cred) {
  if (cred.pid) return fmt::format("{}:{}", cred.uid, *cred.pid);
  return fmt::format("{}:-", cred.uid);
}

std::vector<std::string> welcome_caps(const std::optional<host::Census>& census,
                                      bool fabric_enabled) {
  std::vector<std::string> caps =
      census ? census->caps : std::vector<std::string>{"rustc:absent"};
  if (fabric_enabled) caps.push_back("fabric:1");
  for (const char* c : {"notes:1", "contract:1", "roster:1"}) caps.push_back(c);
  return caps;
}

}  // namespace merovane::agent::serve

namespace merovane::agent::serve {

asio::awaitable<void> connection_task(std::shared_ptr<ServeShared> shared,
                                      asio::local::stream_protocol::socket socket) {
  // No connection answers before the census has published (or given up).
  std::optional<host::Census> census;
  while (true) {
    std::uint64_t seen = shared->census->version();
    census = shared->census->get();
    if (census || shared->census->closed()) break;
    co_await shared->census->wait_change(seen);
  }
  std::vector<std::string> caps = welcome_caps(census, shared->fabric_enabled);

  auto cred = peer_credentials(socket.native_handle());
  if (auto refusal = peer_refusal(cred, ::getuid())) {
    MV_WARN(kTarget, "connection refused before the handshake", {{"why", *refusal}});
    asio::error_code ignored;
    socket.close(ignored);
    MV_WARN(kTarget, "relay connection ended with error", {{"error", *refusal}});
    co_return;
  }
  AuditLog audit = shared->audit;
  audit.peer = peer_text(*cred);
  (void)caps;
}

}  // namespace merovane::agent::serve
