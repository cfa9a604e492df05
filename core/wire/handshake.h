#pragma once

// The client side of the hello/welcome handshake that opens every connection to a worker's
// daemon.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/wire/mux.h"
#include "proto/version.h"

namespace merovane::core::wire::handshake {

using proto::version::ProtoRange;

/// Why `client_hello` failed.
struct HandshakeError {
  enum class Kind : std::uint8_t { NoOverlap, PeerRefused, UnexpectedFirst, Wire };

  Kind kind = Kind::UnexpectedFirst;
  ProtoRange ours;      ///< NoOverlap
  ProtoRange peer;      ///< NoOverlap
  std::string message;  ///< PeerRefused: the daemon's error text
  WireError wire;       ///< Wire

  /// "protocol ranges do not intersect: ours 1..1, peer 2..3", "peer refused: {}",
  /// "unexpected first message from peer", or the WireError's own text.
  std::string text() const;
};

/// The agreed version and the whole welcome.
struct Agreed {
  std::uint32_t version = 0;
  proto::control::Welcome welcome;
};

/// Sends the hello (resume token absent) and reads only the first incoming control item: a
/// welcome whose range meets `ours` gives the highest common version; an error message is
/// PeerRefused; anything else is UnexpectedFirst; the end of the connection or its WireError is
/// Wire. Messages after the welcome stay queued for the caller; the data queue is not touched.
/// It has no time limit of its own: the caller bounds it (the coordinator allows 10 s).
asio::awaitable<tl::expected<Agreed, HandshakeError>> client_hello(
    const MuxHandle& mux, IncomingChannels& incoming, std::string client_id,
    std::string client_version, std::optional<std::string> air_id, ProtoRange ours);

}  // namespace merovane::core::wire::handshake
