#include "agent/serve/limits.h"

#include <fmt/format.h>

namespace merovane::agent::serve {

std::optional<std::string> oversize_refusal(std::string_view what, std::string_view text,
                                            std::size_t max) {
  if (text.size() <= max) return std::nullopt;
  return fmt::format("{} holds {} bytes, more than the {} this worker takes - send a shorter one",
                     what, text.size(), max);
}

}  // namespace merovane::agent::serve
