/*
 * Translates control messages to and from lane-0 frame payloads, turning failures of the protocol
 * layer into WireError.
 */
#include "core/wire/codec.h"

#include <new>

namespace merovane::core::wire::codec {

tl::expected<void, WireError> encode_control(const Control& message, std::vector<std::uint8_t>& out) {
  // The body is built apart, so running out of memory while writing it leaves `out` as it was.
  std::vector<std::uint8_t> body;
  try {
    proto::control::write_control(message, body);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(WireError::encode("out of memory"));
  }
  if (auto ok = proto::frame::encode(proto::frame::kControlLane, body, out); !ok) {
    return tl::unexpected(WireError::from_frame(std::move(ok.error())));
  }
  return {};
}

tl::expected<Control, WireError> decode_control(std::span<const std::uint8_t> payload) {
  auto message = proto::control::read_control(payload);
  if (!message) return tl::unexpected(WireError::decode(std::move(message.error())));
  return std::move(*message);
}

}  // namespace merovane::core::wire::codec
