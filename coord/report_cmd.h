#pragma once
// `merovane-coordinator report`: the fleet report of a window of time, computed from the ledgers
// by the same code as the daily seal, as a table for a person or as the report's JSON line.
//
//   auto window = report_window({.since = "24h"}, now);     // [now + 1 - 86400, now + 1)
//   std::string text = report_table(report::from_ledgers(paths, window->from_ts,
//                                                        window->to_ts, now));

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/paths.h"
#include "core/report/report.h"

namespace merovane::coord {

/// What the command line asked for; at most one of `since` and `day`.
struct ReportRequest {
  std::optional<std::string> since;  ///< "90m", "24h", "7d": digits and one unit of s, m, h, d
  std::optional<std::string> day;    ///< "2025-03-07", a UTC day as the seal names it
  bool json = false;                 ///< the report's JSON line instead of the table
};

/// The window of `request` at Unix second `now`: a UTC day whole, or the last `since` up to and
/// including the second `now` (the default: 24 h). The error is the line to print.
tl::expected<core::report::Window, std::string> report_window(const ReportRequest& request,
                                                               std::uint64_t now);

/// The longest --since window taken as asked: ten years. A longer one reaches back past the
/// records (or past 1970): it means "all of them".
inline constexpr std::uint64_t kLongestSinceSeconds = 3660ull * 86400;

/// A window after `clip_to_records`, and the line that says how it was clipped (none: as asked).
struct ClippedWindow {
  core::report::Window window;
  std::optional<std::string> said;
};

/// `asked` for `request`, its start moved to `oldest_ts` (the oldest record of the ledgers;
/// none: no record) when it is a --since window longer than kLongestSinceSeconds; without any
/// record such a window is empty (it starts where it ends).
ClippedWindow clip_to_records(const ReportRequest& request, core::report::Window asked,
                              std::optional<std::uint64_t> oldest_ts);

/// The report as a person reads it: the window, per-worker headline, phase quantiles, overlap
/// per project, same-project contention, receipts, incidents and coverage. Texts from the
/// ledgers are shown with their control characters written out.
std::string report_table(const core::report::Report& report);

/// The verb: 0; 64 for a window that does not parse, 70 without a home (the reason on standard
/// error). A window clipped to the records is said on standard error.
int run_report(const ReportRequest& request);

}  // namespace merovane::coord
