/*
 * Holds messages and peers' texts to the size limits, by trial encoding, by bisection over a
 * list's rows, and by cutting or refusing long texts.
 */
#include "agent/serve/limits.h"

#include <vector>

#include <fmt/format.h>

#include "core/text/clip.h"
#include "core/text/escape.h"
#include "core/wire/codec.h"

namespace merovane::agent::serve {

bool fits_one_frame(const proto::control::Control& message) {
  std::vector<std::uint8_t> frame;
  return core::wire::codec::encode_control(message, frame).has_value();
}

std::size_t fewest_left_out(std::size_t rows,
                            const std::function<bool(std::size_t)>& fits_without) {
  if (fits_without(0)) return 0;
  // The smallest count that fits stays within [lo, hi], provided that leaving out more rows never
  // makes a fitting message too big. With 10 rows and 4 to leave out, mid goes 5, 3, 4.
  std::size_t lo = 1, hi = rows;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits_without(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

std::string shown_text(std::string_view text, std::size_t max) {
  // Escaping can lengthen a text, so the cut has to come last for `max` to hold.
  return core::text::clip_text(core::text::escape_controls(text), max);
}

std::optional<std::string> oversize_refusal(std::string_view what, std::string_view text,
                                            std::size_t max) {
  if (text.size() <= max) return std::nullopt;
  return fmt::format("{} holds {} bytes, more than the {} this worker takes - send a shorter one",
                     what, text.size(), max);
}

}  // namespace merovane::agent::serve
