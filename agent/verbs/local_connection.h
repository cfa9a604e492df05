#pragma once
// The local verbs that need the running daemon (`pause --now`, `resume`) reach it as ordinary
// protocol clients over its socket: connect, say hello, and only then ask.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/wire/mux.h"

namespace merovane::agent::verbs {

/// A welcomed connection to the daemon; dropping it closes the connection.
struct LocalConnection {
  std::shared_ptr<core::wire::ByteStream> stream;
  core::wire::MuxHandle mux;
  core::wire::IncomingChannels incoming;
};

/// How far connect_local came.
enum class LocalReach {
  kWelcomed,     ///< the connection is there
  kNoDaemon,     ///< the socket accepts no connection: no daemon serves this home
  kNoHandshake,  ///< it accepted, but the hello failed or was not answered within the limit
};

struct LocalConnect {
  LocalReach reach = LocalReach::kNoDaemon;
  std::optional<LocalConnection> connection;  ///< set for kWelcomed
};

/// Connects to `socket_path` and says hello as `client_id` (protocol 1, this build's version).
/// A daemon that accepts and never answers is given up after `handshake_limit`.
asio::awaitable<LocalConnect> connect_local(std::string socket_path, std::string client_id,
                                            std::chrono::milliseconds handshake_limit);

/// The client id of a local verb: `verb`, "@" and the kernel's node name (invalid UTF-8
/// replaced), the form the daemon takes as one of its own machine.
std::string local_client_id(std::string_view verb);

}  // namespace merovane::agent::verbs
