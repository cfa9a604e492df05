#pragma once
// The multiplexer with the control-message codec, as the daemon's connections use it.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/wire/mux_basic.h"
#include "proto/control/control.h"
#include "proto/frame.h"

namespace merovane::agent::serve {

/// Lane-0 frames hold one control message each.
struct ControlCodec {
  using Message = proto::control::Control;
  static tl::expected<void, core::wire::WireError> encode(const Message& message,
                                                          std::vector<std::uint8_t>& out) {
    auto payload = proto::control::write_control(message);
    auto ok = proto::frame::encode(proto::frame::kControlLane, payload, out);
    if (!ok) return tl::unexpected(core::wire::WireError::from_frame(ok.error()));
    return {};
  }
  static tl::expected<Message, core::wire::WireError> decode(std::span<const std::uint8_t> payload) {
    auto message = proto::control::read_control(payload);
    if (!message) return tl::unexpected(core::wire::WireError::decode(message.error()));
    return std::move(*message);
  }
};

using MuxHandle = core::wire::BasicMuxHandle<ControlCodec>;
using IncomingChannels = core::wire::BasicIncomingChannels<ControlCodec>;

/// Starts the writer and reader tasks of one connection over `stream`.
inline std::pair<MuxHandle, IncomingChannels> spawn_mux(std::shared_ptr<core::wire::ByteStream> stream) {
  return core::wire::mux::spawn_with<ControlCodec>(std::move(stream));
}

}  // namespace merovane::agent::serve
