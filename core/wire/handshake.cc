#include "core/wire/handshake.h"

#include <variant>

#include <fmt/format.h>

namespace merovane::core::wire::handshake {

namespace ctl = proto::control;

std::string HandshakeError::text() const {
  switch (kind) {
    case Kind::NoOverlap:
      return fmt::format("protocol ranges do not intersect: ours {}..{}, peer {}..{}", ours.min,
                         ours.max, peer.min, peer.max);
    case Kind::PeerRefused:
      return fmt::format("peer refused: {}", message);
    case Kind::UnexpectedFirst:
      return "unexpected first message from peer";
    case Kind::Wire:
      return wire.text();
  }
  return {};
}

namespace {

tl::unexpected<HandshakeError> wire_failure(WireError e) {
  HandshakeError h;
  h.kind = HandshakeError::Kind::Wire;
  h.wire = std::move(e);
  return tl::unexpected(std::move(h));
}

}  // namespace

asio::awaitable<tl::expected<Agreed, HandshakeError>> client_hello(
    const MuxHandle& mux, IncomingChannels& incoming, std::string client_id,
    std::string client_version, std::optional<std::string> air_id, ProtoRange ours) {
  ctl::Hello hello;
  hello.client_id = std::move(client_id);
  hello.client_version = std::move(client_version);
  hello.proto = ours;
  hello.air_id = std::move(air_id);
  ctl::Control message(std::move(hello));
  auto sent = co_await mux.send_control(std::move(message));
  if (!sent) co_return wire_failure(std::move(sent.error()));

  std::optional<ControlItem> first = co_await incoming.control.receive();
  if (!first) co_return wire_failure(WireError::closed());
  if (!*first) co_return wire_failure(std::move(first->error()));

  ctl::Control& reply = **first;
  if (auto* welcome = std::get_if<ctl::Welcome>(&reply)) {
    if (auto version = proto::version::negotiate(ours, welcome->proto)) {
      co_return Agreed{*version, std::move(*welcome)};
    }
    HandshakeError h;
    h.kind = HandshakeError::Kind::NoOverlap;
    h.ours = ours;
    h.peer = welcome->proto;
    co_return tl::unexpected(std::move(h));
  }
  HandshakeError h;
  if (auto* error = std::get_if<ctl::Error>(&reply)) {
    h.kind = HandshakeError::Kind::PeerRefused;
    h.message = std::move(error->message);
  } else {
    h.kind = HandshakeError::Kind::UnexpectedFirst;
  }
  co_return tl::unexpected(std::move(h));
}

}  // namespace merovane::core::wire::handshake
