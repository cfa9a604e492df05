#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::host {

/// `text` without leading and trailing ASCII white space (blank, tab, line feed, carriage return,
/// vertical tab, form feed): what sysfs, procfs and small command outputs put around a value.
std::string_view trim_ascii(std::string_view text);

/// The white-space separated words of `text` (ASCII white space as in `trim_ascii`), in order.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

/// A plain decimal unsigned number: ASCII digits only, with at most one leading "+"; an empty
/// text, a lone sign, a "-", any other character or a value beyond `T` gives none.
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

/// A decimal floating-point number as kernels and people write it: an optional sign, digits with
/// an optional fraction and exponent, or "inf", "infinity" and "nan" in any case. The whole text
/// must be the number (no blanks); anything else gives none.
std::optional<double> parse_float(std::string_view text);

}  // namespace merovane::agent::host
