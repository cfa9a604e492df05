#pragma once

// The control codec: the one place where lane 0 is written and read.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/wire/wire_error.h"
#include "proto/control/control.h"

namespace merovane::core::wire::codec {

using proto::control::Control;

/// Appends one lane-0 frame holding `message` in its MessagePack map form to `out`. A message
/// whose encoding exceeds the largest frame payload fails with `Frame` (TooLong), a failure to
/// write it with `Encode`; on failure `out` is unchanged.
tl::expected<void, WireError> encode_control(const Control& message, std::vector<std::uint8_t>& out);

/// Reads one message from a lane-0 payload (bytes after the first value are not looked at); any
/// failure is `Decode` with the reader's words.
tl::expected<Control, WireError> decode_control(std::span<const std::uint8_t> payload);

/// The codec the programs' multiplexers run with.
struct ControlCodec {
  using Message = Control;
  static tl::expected<void, WireError> encode(const Control& m, std::vector<std::uint8_t>& out) {
    return encode_control(m, out);
  }
  static tl::expected<Control, WireError> decode(std::span<const std::uint8_t> payload) {
    return decode_control(payload);
  }
  /// The message's tag, for log lines.
  static std::string_view tag(const Control& m) {
    return std::visit([](const auto& v) { return v.kTag; }, m);
  }
};

}  // namespace merovane::core::wire::codec
