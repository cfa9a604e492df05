#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/decimal.h"

namespace merovane::agent::host {

/// `text` without leading and trailing ASCII white space (blank, tab, line feed, carriage return,
/// vertical tab, form feed): what sysfs, procfs and small command outputs put around a value.
std::string_view trim_ascii(std::string_view text);

/// The white-space separated words of `text` (ASCII white space as in `trim_ascii`), in order.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

/// The lines of a file as the kernel writes them; a carriage return before a line feed is
/// dropped.
std::vector<std::string_view> lines_of(std::string_view text);

using core::text::parse_decimal;

/// A decimal floating-point number as kernels and people write it: an optional sign, digits with
/// an optional fraction and exponent, or "inf", "infinity" and "nan" in any case. The whole text
/// must be the number (no blanks); anything else gives none.
std::optional<double> parse_float(std::string_view text);

}  // namespace merovane::agent::host
