/*
 * Turns a freshly opened control lane into an agreed protocol version, with one coroutine for each
 * end. The client queues its hello and judges the first reply; the server takes an optional gate
 * preface, then the hello, and answers with a welcome or an error. Both ends compute the version
 * themselves from the two ranges, since the welcome carries a range rather than a chosen number.
 * Failures travel as HandshakeError, whose kind decides which of its other fields mean anything.
 */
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
    case Kind::Refused:
      return message;
  }
  // Reached only if kind holds a value outside the enumerators.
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
  // Success here means queued, not delivered, so a link that breaks afterwards shows up in the
  // receive below.
  auto sent = co_await mux.send_control(std::move(message));
  if (!sent) co_return wire_failure(std::move(sent.error()));

  std::optional<ControlItem> first = co_await incoming.control.receive();
  // Two layers to unwrap: an empty optional means the queue ended, while an item holding an error
  // is a read or decode failure.
  if (!first) co_return wire_failure(WireError::closed());
  if (!*first) co_return wire_failure(std::move(first->error()));

  ctl::Control& reply = **first;
  if (auto* welcome = std::get_if<ctl::Welcome>(&reply)) {
    // With ours 1..3 and a welcome of 2..5 this yields 3.
    if (auto version = proto::version::negotiate(ours, welcome->proto)) {
      co_return Agreed{*version, std::move(*welcome)};
    }
    // The mismatch is reported to the caller only; nothing more is sent to the peer.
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

asio::awaitable<tl::expected<Hello, HandshakeError>> server_hello(const MuxHandle& mux,
                                                                  IncomingChannels& incoming,
                                                                  ProtoRange ours,
                                                                  ctl::Welcome welcome,
                                                                  HelloCheck check) {
  Hello out;
  std::optional<ControlItem> item = co_await incoming.control.receive();
  if (!item) co_return wire_failure(WireError::closed());
  if (!*item) co_return wire_failure(std::move(item->error()));
  if (auto* gate = std::get_if<ctl::Gate>(&**item)) {
    out.prefaced = true;
    // The member is moved out before the next receive overwrites item, because gate points into
    // it.
    out.gate_member = std::move(gate->member);
    item = co_await incoming.control.receive();
    if (!item) co_return wire_failure(WireError::closed());
    if (!*item) co_return wire_failure(std::move(item->error()));
  }
  // A second gate preface also ends up here and fails, as only one is skipped above.
  auto* hello = std::get_if<ctl::Hello>(&**item);
  if (hello == nullptr) {
    HandshakeError h;
    h.kind = HandshakeError::Kind::UnexpectedFirst;
    co_return tl::unexpected(std::move(h));
  }
  auto agreed = proto::version::negotiate(ours, hello->proto);
  if (!agreed) {
    ctl::Error err;
    err.code = proto::error::MachineCode::proto_mismatch;
    err.message = fmt::format("protocol {}..{} does not intersect worker {}..{}", hello->proto.min,
                              hello->proto.max, ours.min, ours.max);
    auto sent = co_await mux.send_control(std::move(err));
    // A failed send hides the mismatch: the caller then gets Wire instead of NoOverlap.
    if (!sent) co_return wire_failure(std::move(sent.error()));
    HandshakeError h;
    h.kind = HandshakeError::Kind::NoOverlap;
    h.ours = ours;
    h.peer = hello->proto;
    co_return tl::unexpected(std::move(h));
  }
  if (check) {
    // An empty gate_member can mean no preface or one that named nobody; check cannot tell these
    // apart.
    if (std::optional<ctl::Error> refusal = check(*hello, out.gate_member)) {
      HandshakeError h;
      h.kind = HandshakeError::Kind::Refused;
      // Copied, not moved, because the refusal itself is sent next.
      h.message = refusal->message;
      auto sent = co_await mux.send_control(std::move(*refusal));
      if (!sent) co_return wire_failure(std::move(sent.error()));
      co_return tl::unexpected(std::move(h));
    }
  }
  // Replaces any range the caller left in welcome, so the client negotiates against the same one
  // used here.
  welcome.proto = ours;
  auto sent = co_await mux.send_control(std::move(welcome));
  if (!sent) co_return wire_failure(std::move(sent.error()));
  // hello still points into item, and its fields are moved out only now that check has read them.
  out.client_id = std::move(hello->client_id);
  out.air_id = std::move(hello->air_id);
  out.version = *agreed;
  co_return out;
}

}  // namespace merovane::core::wire::handshake
