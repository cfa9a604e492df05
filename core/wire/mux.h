#pragma once

// The channel multiplexer of every connection between a client and a worker's daemon, with the
// Control family on lane 0.
//
//   auto [mux, incoming] = wire::mux::spawn(std::move(stream));   // any ByteStream
//   co_await mux.send_control(proto::control::Ping{.nonce = 1, .ts_ms = now});
//   co_await mux.send_data(lane, std::move(bytes));               // lanes 1..254
//   auto item = co_await incoming.control.receive();  // nullopt: ended; else message or WireError
//   auto data = co_await incoming.data.receive();     // nullopt: ended; else {lane, bytes}
//
// Dropping every copy of the handle ends the connection gracefully: everything queued is written,
// then the stream's writing side closes. The last control item before the end is the WireError
// that ended reading ("peer closed the connection", "io: ...", "frame error: ...").

#include <memory>
#include <utility>

#include "core/wire/codec.h"
#include "core/wire/mux_basic.h"

namespace merovane::core::wire {

using MuxHandle = BasicMuxHandle<codec::ControlCodec>;
using IncomingChannels = BasicIncomingChannels<codec::ControlCodec>;
using ControlItem = IncomingChannels::ControlItem;

extern template class BasicMuxHandle<codec::ControlCodec>;

namespace mux {

extern template std::pair<MuxHandle, IncomingChannels> spawn_with<codec::ControlCodec>(
    std::shared_ptr<ByteStream> stream);

/// Starts the writer and reader tasks over `stream` and returns both sides of the connection.
inline std::pair<MuxHandle, IncomingChannels> spawn(std::shared_ptr<ByteStream> stream) {
  return spawn_with<codec::ControlCodec>(std::move(stream));
}

}  // namespace mux
}  // namespace merovane::core::wire
