#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "agent/serve/context.h"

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

/// The welcome's capability list: the census words, then the protocol features.
std::vector<std::string> welcome_caps(const std::optional<host::Census>& census, bool fabric_enabled);

/// One connection of the accept loop, from the census wait to the teardown.
asio::awaitable<void> connection_task(std::shared_ptr<ServeShared> shared,
                                      asio::local::stream_protocol::socket socket);

}  // namespace merovane::agent::serve
