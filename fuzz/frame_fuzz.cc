// Feeds arbitrary bytes to the frame decoder in pieces whose sizes come from the input itself, and
// checks that every frame it returns re-encodes to the bytes it was cut from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/frame.h"

using merovane::proto::frame::FrameDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  FrameDecoder decoder;
  std::vector<std::uint8_t> reencoded;
  bool failed = false;
  for (std::size_t pos = 0; pos < stream.size() && !failed; pos += step) {
    const std::size_t n = std::min(step, stream.size() - pos);
    if (!decoder.push(stream.subspan(pos, n))) failed = true;
    for (;;) {
      auto next = decoder.next_frame();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      if (!merovane::proto::frame::encode((*next)->lane, (*next)->payload, reencoded)) abort();
    }
  }
  // Frames handed out are a prefix of the input, byte for byte.
  if (reencoded.size() > stream.size()) abort();
  for (std::size_t i = 0; i < reencoded.size(); ++i) {
    if (reencoded[i] != stream[i]) abort();
  }
  return 0;
}
