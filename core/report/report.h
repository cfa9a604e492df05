#pragma once
// The fleet report: what the run and incident ledgers say about one window of time, per worker,
// per project and for the whole fleet. A report is built whole by `summarize` (summarize.h),
// written once and never changed; the daily seal stores one per finished UTC day as a line of
// daily.jsonl (report_json.h).
//
// Conventions every record keeps:
//   - integers are unsigned 64-bit (`schema` 32-bit); floats are doubles rounded once, as the last
//     step, to one decimal place with halves away from zero (round_one_decimal);
//   - fields are declared in the order they are written;
//   - maps are ordered by the keys' bytes ("Z" before "a", non-ASCII last) and hold only the keys
//     that occur.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace merovane::core::report {

/// Counts keyed by a text (a receipt name, a reason, a worker).
using CountMap = std::map<std::string, std::uint64_t>;

/// The span covered: from_ts <= t < to_ts.
struct Window {
  std::uint64_t from_ts = 0;
  std::uint64_t to_ts = 0;
  bool operator==(const Window&) const = default;
};

/// One worker's headline figures (job seconds are the runs' child_ms in seconds).
struct Headline {
  double landed_s = 0;    ///< automatically placed fleet runs that ran here
  double admitted_s = 0;  ///< automatically placed fleet runs this worker admitted
  std::optional<double> share_pct;  ///< landed ÷ admitted × 100; none when admitted is 0
  double child_s = 0;     ///< all of the worker's fleet runs
  double busy_pct = 0;    ///< child_s as a percentage of the window's length
  bool idle = false;      ///< busy_pct (rounded) below 10
  bool operator==(const Headline&) const = default;
};

/// How the runs ended.
struct Receipts {
  CountMap by_receipt;
  CountMap local_by_reason;  ///< "-" for a local run without a reason
  std::uint64_t degraded = 0;
  double degraded_pct = 0;
  bool degraded_over_limit = false;  ///< degraded_pct (rounded) above 5
  CountMap refused_by;               ///< degraded runs; "-" for none
  bool operator==(const Receipts&) const = default;
};

/// What the runs said about their placement.
struct Placement {
  CountMap by_placed;  ///< "-" for a run without placed_by
  std::uint64_t admits_one = 0;
  std::uint64_t admits_all = 0;
  bool operator==(const Placement&) const = default;
};

/// Statistics of a list of millisecond values; all zero for an empty list.
struct Quantiles {
  std::uint64_t n = 0;
  std::uint64_t p50_ms = 0;
  std::uint64_t p90_ms = 0;
  double sum_s = 0;
  bool operator==(const Quantiles&) const = default;
};

/// One worker's phase statistics. The four statistics are left out of the text when their own
/// `n` is 0, and read back as all zero.
struct Phases {
  std::uint64_t n = 0;
  Quantiles connect;
  Quantiles sync;
  Quantiles queue;
  Quantiles admit;
  double overhead_s = 0;
  double unnamed_s = 0;
  double unnamed_pct = 0;
  bool slow_sync = false;
  bool unnamed_over_limit = false;
  bool operator==(const Phases&) const = default;
};

/// The overlap of a set of intervals.
struct Overlap {
  std::uint64_t max = 0;
  double at_least_2_min = 0;
  double at_least_3_min = 0;
  bool operator==(const Overlap&) const = default;
};

/// One project's concurrency.
struct Concurrency {
  double child_s = 0;
  Overlap offered;  ///< over the runs' whole wall time
  Overlap served;   ///< over the runs' job time
  bool operator==(const Concurrency&) const = default;
};

/// One worker's contention between runs of one project.
struct SameRepoBusy {
  std::uint64_t arrivals = 0;  ///< never 0 in a stored entry
  double sync_s = 0;
  std::uint64_t max_sync_ms = 0;
  bool operator==(const SameRepoBusy&) const = default;
};

/// The incidents of the window.
struct Incidents {
  std::uint64_t total = 0;
  CountMap by_kind;
  CountMap by_code;
  CountMap disk_full_by_worker;  ///< worker in ASCII lower case; "-" for none
  bool operator==(const Incidents&) const = default;
};

/// How complete the run records were.
struct Coverage {
  std::map<std::string, double> missing_pct;       ///< run-record field → percentage missing
  std::map<std::string, std::string> unreliable;   ///< report section → the field to blame
  bool operator==(const Coverage&) const = default;
};

/// The whole report.
struct Report {
  std::uint32_t schema = 1;
  Window window;
  std::uint64_t made_ts = 0;
  std::uint64_t runs = 0;  ///< run records whose ts lies in the window
  std::map<std::string, Headline> headline;        ///< worker key
  Receipts receipts;
  Placement placement;
  std::map<std::string, Phases> phases;            ///< worker key
  std::map<std::string, Concurrency> concurrency;  ///< project key
  std::map<std::string, SameRepoBusy> same_repo_busy;  ///< worker key
  Incidents incidents;
  Coverage coverage;
  bool operator==(const Report&) const = default;
};

/// One line of daily.jsonl.
struct DailyLine {
  std::string day;  ///< "2025-03-07"
  Report report;
  bool operator==(const DailyLine&) const = default;
};

/// x rounded to one decimal, halves away from zero: trunc(x·10 + h) / 10 with
/// h = ±0.49999999999999994 by the sign of x·10 (the largest double below one half, so that
/// x·10 just below a half does not round up through the addition).
double round_one_decimal(double x);

/// x rounded to the nearest integer, halves away from zero, by the same addition.
double round_half_away(double x);

}  // namespace merovane::core::report
