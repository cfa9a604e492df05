#pragma once
// The JSON text of a fleet report and of one daily.jsonl line, and the strict reader the seal
// uses to learn which days are sealed.
//
//   std::string line = report::daily_line("2025-03-07", rep);   // no line end
//   if (auto back = report::read_daily_line(line)) sealed.insert(back->day);
//
// Writing: compact, keys in record order, maps by key bytes, floats in the shortest form that
// reads back ("0.0", "25.0"; not finite: null), the four phase statistics left out when empty,
// an absent share as null.
//
// Reading: exactly one value with optional JSON whitespace around it; records as objects (keys in
// any order, unknown keys skipped with their value, a listed key twice rejects) or as arrays of
// exactly all their values; every key present except "share_pct" (absent or null: none) and the
// four phase statistics (absent: all zero); integers without sign, fraction or exponent that fit;
// floats any number; a map repeated key keeps the last value. A line is taken or rejected whole.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/report/report.h"

namespace merovane::core::report {

/// The report as one compact JSON object, without a line end.
std::string report_json(const Report& report);

/// {"day":…,"report":…} without its line end.
std::string daily_line(std::string_view day, const Report& report);

/// Reads one line (its line end removed). The error is a one-line reason for tests; the seal
/// passes a rejected line over silently.
tl::expected<DailyLine, std::string> read_daily_line(std::string_view line);

}  // namespace merovane::core::report
