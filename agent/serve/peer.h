#pragma once
// Who is at the other end of a connection: the kernel's word on the peer process before the
// handshake, what the hello said after it, and what this worker tells the peer about itself.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/host/census.h"
#include "core/sync/requester.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

/// The peer's credentials as the kernel reports them for a Unix socket.
struct PeerCred {
  uid_t uid = 0;
  std::optional<pid_t> pid;
};

/// Reads SO_PEERCRED; nothing when the kernel does not answer.
std::optional<PeerCred> peer_credentials(int fd);

/// The refusal text for a peer, or nothing when it runs as `own_uid`.
std::optional<std::string> peer_refusal(const std::optional<PeerCred>& cred, uid_t own_uid);

/// The audit log's peer text: "uid:pid", or "uid:-" without a pid.
std::string peer_text(const PeerCred& cred);

/// Who is at the other end of a connection, after the handshake.
struct Peer {
  std::string client_id;
  std::optional<std::string> air_id;
  std::optional<std::string> member;
  /// The member was named by a gate preface: the connection runs a member's restricted key.
  bool gated = false;

  /// The name admission requests are recorded under: the air id, else the client id.
  std::string requester() const { return air_id ? *air_id : client_id; }

  /// Who this connection is: its member when gated (the hello's ids are claims), else its air id,
  /// else its client id.
  core::sync::Requester requester_key() const;
};

/// The welcome's capability list: the census words, then the protocol features.
std::vector<std::string> welcome_caps(const std::optional<host::Census>& census, bool fabric_enabled);

/// The welcome this worker sends: its identity, build, machine and `caps`.
proto::control::Welcome server_info(bool simulated, std::vector<std::string> caps);

/// The refusal of a hello whose names are longer than the worker keeps (the client id, the air
/// id, the gate member): a `payload_too_big` error; none when they fit.
std::optional<proto::control::Error> oversize_hello(const proto::control::Hello& hello,
                                                    const std::optional<std::string>& gate_member);

}  // namespace merovane::agent::serve
