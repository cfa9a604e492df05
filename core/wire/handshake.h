#pragma once

// Both sides of the hello/welcome handshake that opens every connection to a worker's daemon:
// the client's hello and the daemon's answer, which may be preceded by one gate preface.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/wire/mux.h"
#include "proto/version.h"

namespace merovane::core::wire::handshake {

using proto::version::ProtoRange;

/// Why `client_hello` or `server_hello` failed.
struct HandshakeError {
  enum class Kind : std::uint8_t { NoOverlap, PeerRefused, UnexpectedFirst, Wire, Refused };

  Kind kind = Kind::UnexpectedFirst;
  ProtoRange ours;      ///< NoOverlap
  ProtoRange peer;      ///< NoOverlap
  std::string message;  ///< PeerRefused: the daemon's error text; Refused: the one this side sent
  WireError wire;       ///< Wire

  /// "protocol ranges do not intersect: ours 1..1, peer 2..3", "peer refused: {}",
  /// "unexpected first message from peer", the WireError's own text, or (Refused) the refusal
  /// text itself.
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

/// What the server learnt from a hello it welcomed.
struct Hello {
  std::string client_id;
  std::optional<std::string> air_id;
  std::optional<std::string> gate_member;  ///< the gate preface's member, when it named one
  bool prefaced = false;                   ///< a gate preface came before the hello
  std::uint32_t version = 0;               ///< the agreed version
};

/// Looks at a hello whose range was agreed, before it is welcomed: an error to send instead of
/// the welcome (its message becomes the handshake's failure text), or nothing to welcome it.
using HelloCheck = std::function<std::optional<proto::control::Error>(
    const proto::control::Hello& hello, const std::optional<std::string>& gate_member)>;

/// The server half: takes the first incoming control item, and when it is a gate preface keeps
/// its member and takes one more (one preface only); anything but a hello then fails with
/// UnexpectedFirst. Ranges that do not meet are answered with a `proto_mismatch` error naming
/// the hello's range and `ours`, then fail with NoOverlap. `check` (when set) may refuse the
/// hello (Refused); otherwise `welcome` goes out with `proto` = `ours`. A closed connection or
/// a failed send is Wire. No time limit of its own.
asio::awaitable<tl::expected<Hello, HandshakeError>> server_hello(const MuxHandle& mux,
                                                                  IncomingChannels& incoming,
                                                                  ProtoRange ours,
                                                                  proto::control::Welcome welcome,
                                                                  HelloCheck check);

}  // namespace merovane::core::wire::handshake
