/*
 * Settles who is at the other end of a connection and what the daemon tells it about itself. The
 * socket's kernel credential is compared with the daemon's own uid, the names in a hello are held
 * to a size limit, and a Peer yields the key its requests go under. The capability list is built
 * separately and passed into the welcome.
 */
#include "agent/serve/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/serve/limits.h"
#include "agent/serve/serve.h"
#include "core/build.h"

namespace merovane::agent::serve {
namespace {

std::string_view built_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

std::optional<PeerCred> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A length other than the full struct counts as a failed read, so a partly filled credential is
  // not used.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  PeerCred out;
  out.uid = cred.uid;
  // Linux reports pid 0 for a peer it cannot name in this process's pid namespace; the pid is then
  // left out and peer_text prints a dash.
  if (cred.pid > 0) out.pid = cred.pid;
  return out;
}

// An unreadable credential is refused, and root gets no exception: a daemon running as uid 1000
// turns uid 0 away.
std::optional<std::string> peer_refusal(const std::optional<PeerCred>& cred, uid_t own_uid) {
  if (!cred) return std::string("the peer's credential could not be read - refused");
  if (cred->uid != own_uid) {
    return fmt::format("peer uid {} is not this daemon's uid {} - refused", cred->uid, own_uid);
  }
  return std::nullopt;
}

core::sync::Requester Peer::requester_key() const {
  using core::sync::Requester;
  // A gate preface always names its member; an empty one would still be no client's name.
  if (gated) return Requester::of_member(member.value_or(std::string()));
  // Reached only without a gate: a gated peer is keyed by its member even when it also has an air
  // id.
  if (air_id) return Requester::of_air(*air_id);
  return Requester::of_client(client_id);
}

std::string peer_text(const PeerCred& cred) {
  if (cred.pid) return fmt::format("{}:{}", cred.uid, *cred.pid);
  return fmt::format("{}:-", cred.uid);
}

std::vector<std::string> welcome_caps(const std::optional<host::Census>& census,
                                      bool fabric_enabled) {
  // Without a census and with the fabric enabled, the result is rustc:absent, fabric:1, notes:1,
  // contract:1, roster:1.
  std::vector<std::string> caps =
      census ? census->caps : std::vector<std::string>{"rustc:absent"};
  if (fabric_enabled) caps.push_back("fabric:1");
  for (const char* c : {"notes:1", "contract:1", "roster:1"}) caps.push_back(c);
  return caps;
}

proto::control::Welcome server_info(bool simulated, std::vector<std::string> caps) {
  proto::control::Welcome w;
  auto build = core::build::build_id();
  w.worker_id = fmt::format("w-{}", ::getpid());
  w.worker_version = build.semver;
  w.caps = std::move(caps);
  w.os = "linux";
  w.arch = std::string(built_arch());
  w.ncpu = host::core_count().value_or(0);
  w.mem_total = 0;  // memory figures travel in heartbeats
  w.agent_started_at_ms = now_ms();
  w.simulated = simulated;
  // Moved only after worker_version has been copied out of it.
  w.build = std::move(build);
  return w;
}

std::optional<proto::control::Error> oversize_hello(const proto::control::Hello& hello,
                                                    const std::optional<std::string>& gate_member) {
  // Names the worker keeps for the connection's life and repeats in job rows, meta.json and
  // refusals: a peer may not make them as large as a frame.
  std::optional<std::string> too_long =
      oversize_refusal("the client id", hello.client_id, kMaxPeerNameBytes);
  // Checking stops at the first text that is too long, so the error names a single field. Exactly
  // 256 bytes pass; 257 are refused.
  if (!too_long && hello.air_id) {
    too_long = oversize_refusal("the air id", *hello.air_id, kMaxPeerNameBytes);
  }
  if (!too_long && gate_member) {
    too_long = oversize_refusal("the gate member name", *gate_member, kMaxPeerNameBytes);
  }
  if (!too_long) return std::nullopt;
  proto::control::Error err;
  err.code = proto::error::MachineCode::payload_too_big;
  err.message = std::move(*too_long);
  return err;
}

}  // namespace merovane::agent::serve
