/*
 * Parses a report request into a window of Unix seconds, has the ledgers summed over it and prints
 * the result as aligned text or one JSON line. run_report drives the steps: report_window parses,
 * clip_to_records moves the start of an overlong --since, report::from_ledgers computes, and
 * report_table or report_json renders. A window includes its start and excludes its end. The
 * section functions append to one output string in the order report_table calls them, and Table
 * does the alignment. The report goes to standard output, while errors and the clipping notice go
 * to standard error.
 */
#include "coord/report_cmd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "coord/cli.h"
#include "core/report/report_json.h"
#include "core/report/seal.h"
#include "core/report/summarize.h"
#include "core/state/incident.h"
#include "core/state/run_ledger.h"
#include "core/state/clock.h"
#include "core/text/duration.h"
#include "core/text/escape.h"

namespace merovane::coord {
namespace {

namespace report = core::report;

// Days are counted as exactly 86400 seconds, as Unix time does, so a day number times this is the
// second at which that UTC day begins.
constexpr std::uint64_t kDaySeconds = 86400;

/// The UTC day number of "YYYY-MM-DD" (the seal's own names only: it must read back the same).
std::optional<std::uint64_t> day_number(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // A fourth conversion succeeds only if something follows the day, so "2025-03-07x" gives 4
  // instead of 3 and is refused.
  char tail = 0;
  const std::string owned(text);
  if (std::sscanf(owned.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  // Refuses dates that no calendar has, such as 2025-02-30, before they are turned into days.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // Days before 1970 count negative and would become huge numbers in the unsigned cast below.
  if (days < 0) return std::nullopt;
  const auto day = static_cast<std::uint64_t>(days);
  // sscanf also takes "2025-3-7" or leading blanks. Printing the day again and comparing refuses
  // such spellings, along with fields that were too large for the calendar types.
  if (report::day_name(day) != text) return std::nullopt;
  return day;
}

std::string utc_minute(std::uint64_t ts) {
  const std::time_t t = static_cast<std::time_t>(ts);
  return fmt::format("{:%Y-%m-%d %H:%M}", fmt::gmtime(t));
}

// Picks the largest unit that divides the span evenly: 172800 gives "2 d", 90000 gives "25 h",
// 5400 gives "90 min" and 61 gives "61 s". Exactly one day stays "24 h", because the first test is
// strictly greater. Zero divides by everything, hence the checks that send it to "0 s".
std::string span_text(std::uint64_t seconds) {
  if (seconds > kDaySeconds && seconds % kDaySeconds == 0) return fmt::format("{} d", seconds / kDaySeconds);
  if (seconds != 0 && seconds % 3600 == 0) return fmt::format("{} h", seconds / 3600);
  if (seconds != 0 && seconds % 60 == 0) return fmt::format("{} min", seconds / 60);
  return fmt::format("{} s", seconds);
}

// Names and keys read from the ledgers go through here before printing, since a line break inside
// one would split its table row.
std::string shown(std::string_view ledger_text) { return core::text::escape_controls(ledger_text); }

std::string seconds_cell(double s) { return fmt::format("{:.1f} s", s); }
std::string pct_cell(double p) { return fmt::format("{:.1f}%", p); }
std::string minutes_cell(double m) { return fmt::format("{:.1f} min", m); }

std::string quantiles_cell(const report::Quantiles& q) {
  // Without samples the quantiles mean nothing; a dash keeps them from being read as 0 ms.
  if (q.n == 0) return "-";
  return fmt::format("{}/{} ms", q.p50_ms, q.p90_ms);
}

/// "ok 3, killed 1": a count map in its key order.
template <class Map>
std::string counts(const Map& map) {
  std::string out;
  for (const auto& [key, n] : map) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", shown(key), n);
  }
  // Callers may print the result straight into a sentence: an empty map reads "none" instead of
  // leaving a gap.
  return out.empty() ? "none" : out;
}

/// Columns padded to their widest cell: the first (a name) to the left, the figures to the right.
class Table {
 public:
  // The head is stored as the first row, so it is measured and aligned together with the data.
  explicit Table(std::vector<std::string> head) { rows_.push_back(std::move(head)); }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  // Works in two passes, because a cell can be padded only once the widest cell of its column is
  // known, and that may be in the last row.
  std::string text() const {
    std::vector<std::size_t> width;
    for (const auto& r : rows_) {
      // Rows may differ in length; the width list grows to the longest one.
      if (width.size() < r.size()) width.resize(r.size(), 0);
      for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], columns(r[i]));
    }
    std::string out;
    for (const auto& r : rows_) {
      std::string line = "  ";
      for (std::size_t i = 0; i < r.size(); ++i) {
        // The subtraction cannot wrap below zero: the first pass made the width at least as large
        // as this cell.
        const std::string pad(width[i] - columns(r[i]), ' ');
        if (i > 0) line += "  ";
        line += i == 0 ? r[i] + pad : pad + r[i];
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return out;
  }

 private:
  /// Code points: what a terminal gives a name of letters, in any script.
  static std::size_t columns(std::string_view cell) {
    // Counts the bytes that do not continue a UTF-8 sequence (continuation bytes have the form
    // 10xxxxxx). "é" is two bytes but one column; padding by byte length would shift the rest of
    // its row.
    return static_cast<std::size_t>(std::count_if(
        cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }
  std::vector<std::vector<std::string>> rows_;
};

void headline_section(const report::Report& r, std::string& out) {
  // The last column has no title and holds a remark. Where it is empty, Table trims the blanks at
  // the end of the line.
  Table t({"worker", "job time", "busy", "landed", "admitted", "share", ""});
  for (const auto& [worker, h] : r.headline) {
    t.row({shown(worker), seconds_cell(h.child_s), pct_cell(h.busy_pct), seconds_cell(h.landed_s),
           seconds_cell(h.admitted_s), h.share_pct ? pct_cell(*h.share_pct) : "-",
           h.idle ? "idle" : ""});
  }
  out += "\nper worker (job time of the runs it served; landed and admitted: placed by the fleet)\n";
  out += t.text();
}

void phases_section(const report::Report& r, std::string& out) {
  Table t({"worker", "runs", "connect p50/p90", "sync p50/p90", "queue p50/p90", "admit p50/p90",
           "overhead", "unnamed", ""});
  for (const auto& [worker, p] : r.phases) {
    std::string flags;
    if (p.slow_sync) flags = "slow sync";
    // Both remarks can apply to one worker; the comma is added only when the first is already
    // there.
    if (p.unnamed_over_limit) flags += flags.empty() ? "unexplained overhead" : ", unexplained overhead";
    t.row({shown(worker), fmt::format("{}", p.n), quantiles_cell(p.connect), quantiles_cell(p.sync),
           quantiles_cell(p.queue), quantiles_cell(p.admit), seconds_cell(p.overhead_s),
           fmt::format("{} ({})", seconds_cell(p.unnamed_s), pct_cell(p.unnamed_pct)), flags});
  }
  out += "\nwhere the time went before and around the jobs\n";
  out += t.text();
}

void overlap_section(const report::Report& r, std::string& out) {
  out += "\noverlap per project (offered: arrival to end; served: while the job ran)\n";
  // This return also leaves out the table of runs that met on one worker, further down.
  if (r.concurrency.empty()) {
    out += "  no runs with a project or repository\n";
    return;
  }
  // The two groups repeat their titles: the first three figures after the job time are for offered
  // runs, the last three for served ones. The cells below must keep that order.
  Table t({"project", "job time", "offered max", ">=2 at once", ">=3 at once", "served max",
           ">=2 at once", ">=3 at once"});
  for (const auto& [project, c] : r.concurrency) {
    t.row({shown(project), seconds_cell(c.child_s), fmt::format("{}", c.offered.max),
           minutes_cell(c.offered.at_least_2_min), minutes_cell(c.offered.at_least_3_min),
           fmt::format("{}", c.served.max), minutes_cell(c.served.at_least_2_min),
           minutes_cell(c.served.at_least_3_min)});
  }
  out += t.text();
  if (r.same_repo_busy.empty()) return;
  Table busy({"worker", "arrivals", "their sync", "longest sync"});
  for (const auto& [worker, b] : r.same_repo_busy) {
    busy.row({shown(worker), fmt::format("{}", b.arrivals), seconds_cell(b.sync_s),
              fmt::format("{} ms", b.max_sync_ms)});
  }
  out += "\nruns that arrived while another run of their project ran on the same worker\n";
  out += busy.text();
}

// Runs even when no worker served a run, so it must cope with empty maps and zero counts. Lines
// about local runs, degraded runs, full disks and lacking fields appear only when there is
// something to tell.
void tallies_section(const report::Report& r, std::string& out) {
  const auto& rc = r.receipts;
  out += fmt::format("\nreceipts: {}\n", counts(rc.by_receipt));
  if (!rc.local_by_reason.empty()) {
    out += fmt::format("run locally, by reason: {}\n", counts(rc.local_by_reason));
  }
  if (rc.degraded > 0) {
    // The 5% is only text here; the decision arrives as degraded_over_limit. Whoever changes the
    // limit where it is computed has to change this wording too. The same holds for the 10% in the
    // coverage lines at the end.
    out += fmt::format("degraded: {} ({} of the runs{}); refused by: {}\n", rc.degraded,
                       pct_cell(rc.degraded_pct),
                       rc.degraded_over_limit ? ", over the 5% limit" : "", counts(rc.refused_by));
  }
  out += fmt::format("placed by: {}; admitted by one worker: {}, by every worker: {}\n",
                     counts(r.placement.by_placed), r.placement.admits_one,
                     r.placement.admits_all);
  const auto& in = r.incidents;
  if (in.total == 0) {
    out += "incidents: none\n";
  } else {
    out += fmt::format("incidents: {} - by kind: {}; by code: {}\n", in.total, counts(in.by_kind),
                       counts(in.by_code));
    if (!in.disk_full_by_worker.empty()) {
      out += fmt::format("disk full, by worker: {}\n", counts(in.disk_full_by_worker));
    }
  }
  const auto& cov = r.coverage;
  if (!cov.missing_pct.empty()) {
    std::string missing;
    for (const auto& [field, pct] : cov.missing_pct) {
      if (!missing.empty()) missing += ", ";
      missing += fmt::format("{} {}", field, pct_cell(pct));
    }
    out += fmt::format("run records lacking a field: {}\n", missing);
  }
  for (const auto& [section, field] : cov.unreliable) {
    out += fmt::format("not reliable: {} (over 10% of its runs lack {})\n", section, field);
  }
}

/// A --since longer than ten years: it asks for every record there is.
bool reaches_past_records(const ReportRequest& request) {
  if (!request.since) return false;
  // A text that does not parse counts as not reaching past the records; run_report has already
  // refused it through report_window by then. Exactly kLongestSinceSeconds is still taken as
  // asked.
  const auto seconds = core::text::parse_duration(*request.since);
  return seconds && *seconds > kLongestSinceSeconds;
}

}  // namespace

tl::expected<report::Window, std::string> report_window(const ReportRequest& request,
                                                         std::uint64_t now) {
  // A day takes precedence: when it is set, since is not looked at here.
  if (request.day) {
    const auto day = day_number(*request.day);
    if (!day) {
      return tl::unexpected(fmt::format(
          "merovane-coordinator report: --day takes a UTC day as YYYY-MM-DD (e.g. 2025-03-07), "
          "not '{}'",
          shown(*request.day)));
    }
    std::uint64_t from = 0;
    // Checks both the product and the later addition of a day, so that the end of the window
    // cannot wrap round to a small number.
    if (__builtin_mul_overflow(*day, kDaySeconds, &from) || from > UINT64_MAX - kDaySeconds) {
      return tl::unexpected(fmt::format("merovane-coordinator report: --day '{}' is out of range",
                                        shown(*request.day)));
    }
    // For 2025-03-07 the day number is 20154, which gives 1741305600 up to but not including
    // 1741392000.
    return report::Window{from, from + kDaySeconds};
  }
  const std::string since = request.since.value_or("24h");
  const auto seconds = core::text::parse_duration(since);
  // Zero is refused along with unreadable text, because it would give a window that holds nothing.
  if (!seconds || *seconds == 0) {
    return tl::unexpected(fmt::format(
        "merovane-coordinator report: --since takes a length of time above zero, such as 90m, "
        "24h or 7d, not '{}'",
        shown(since)));
  }
  // Up to and including this second: a run that ended just now is in.
  const std::uint64_t to = now == UINT64_MAX ? now : now + 1;
  // The start stops at 0 instead of wrapping when the span is longer than the time since 1970.
  // With now at 1000 and "90m" (5400 s) the window is 0 to 1001.
  return report::Window{to > *seconds ? to - *seconds : 0, to};
}

ClippedWindow clip_to_records(const ReportRequest& request, report::Window asked,
                              std::optional<std::uint64_t> oldest_ts) {
  if (!reaches_past_records(request)) return {asked, std::nullopt};
  const std::string since = shown(*request.since);
  // The end is exclusive, so an oldest record exactly at to_ts already lies outside and the window
  // holds no record.
  if (!oldest_ts || *oldest_ts >= asked.to_ts) {
    return {report::Window{asked.to_ts, asked.to_ts},
            fmt::format("merovane-coordinator report: --since {} reaches back past the records, "
                        "and there is none in it: the window is empty",
                        since)};
  }
  // The start only ever moves forward: an oldest record from before the asked start leaves that
  // start in place.
  const std::uint64_t from = std::max(asked.from_ts, *oldest_ts);
  return {report::Window{from, asked.to_ts},
          fmt::format("merovane-coordinator report: --since {} reaches back past the records: "
                      "the window starts at the oldest one ({} UTC)",
                      since, utc_minute(from))};
}

std::string report_table(const report::Report& r) {
  // The seconds are unsigned, so a window that ends before it starts is shown with length 0
  // instead of an enormous one.
  const std::uint64_t length = r.window.to_ts > r.window.from_ts
                                   ? r.window.to_ts - r.window.from_ts
                                   : 0;
  std::string out = fmt::format(
      "fleet report {} to {} UTC ({}): {} run(s), {} incident(s)\n", utc_minute(r.window.from_ts),
      utc_minute(r.window.to_ts), span_text(length), r.runs, r.incidents.total);
  // The three sections are left out together when there is no worker row, but the tallies still
  // follow: runs kept local and incidents can exist without one.
  if (r.headline.empty()) {
    out += "\nno run went to a worker of the fleet in this window\n";
  } else {
    headline_section(r, out);
    phases_section(r, out);
    overlap_section(r, out);
  }
  tallies_section(r, out);
  return out;
}

int run_report(const ReportRequest& request) {
  const std::uint64_t now = core::state::now_ts();
  // The window is parsed before the paths are resolved, so a mistyped option is reported as a
  // usage error even where no home can be found.
  const auto window = report_window(request, now);
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().c_str());
    return kExitUsage;
  }
  auto paths = core::paths::Paths::resolve_coordinator();
  if (!paths) {
    std::fprintf(stderr, "merovane-coordinator report: %s\n", paths.error().text().c_str());
    return kExitSoftware;
  }
  std::optional<std::uint64_t> oldest;
  ClippedWindow clipped{*window, std::nullopt};
  // Finding the oldest record means reading both ledgers from second 0, so it is done only for a
  // --since that is too long to take literally.
  if (reaches_past_records(request)) {
    for (const auto& run : core::incident::read_runs_since(*paths, 0)) {
      // Takes the minimum over the whole ledger without relying on its order; value_or lets the
      // first record seed it. The incident loop continues with the same value, so the older of the
      // two ledgers decides.
      oldest = std::min(oldest.value_or(run.ts), run.ts);
    }
    for (const auto& incident : core::incident::read_since(*paths, 0)) {
      oldest = std::min(oldest.value_or(incident.ts), incident.ts);
    }
    clipped = clip_to_records(request, *window, oldest);
    // Goes to standard error so that --json output remains a single JSON line for whatever reads
    // it.
    if (clipped.said) std::fprintf(stderr, "%s\n", clipped.said->c_str());
  }
  // The seal's own computation, over the window asked for instead of a finished day.
  const report::Report made =
      report::from_ledgers(*paths, clipped.window.from_ts, clipped.window.to_ts, now);
  // The JSON text gets its line end here; the table already ends each line itself.
  const std::string text = request.json ? report::report_json(made) + "\n" : report_table(made);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace merovane::coord
