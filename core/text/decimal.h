#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace merovane::core::text {

/// A plain decimal unsigned number: ASCII digits only, with at most one leading "+"; an empty
/// text, a lone sign, a "-", any other character or a value beyond `T` gives none. Ports, clock
/// fields, address octets, sysfs values and knobs in the environment are all read so.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace merovane::core::text
