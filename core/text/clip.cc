#include "core/text/clip.h"

#include <fmt/format.h>

namespace merovane::core::text {

std::string clip_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The marker names the bytes cut, which depends on where the head ends: the count is sized
  // for the largest possible cut so the result never exceeds `max`.
  const std::string widest = fmt::format("... [{} bytes cut]", text.size());
  std::size_t keep = max > widest.size() ? max - widest.size() : max;
  // Never end inside a multi-byte character: back up over continuation bytes.
  while (keep > 0 && keep < text.size() &&
         (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  std::string out(text.substr(0, keep));
  if (max > widest.size()) out += fmt::format("... [{} bytes cut]", text.size() - keep);
  return out;
}

}  // namespace merovane::core::text
