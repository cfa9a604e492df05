#pragma once
// The daily seal: each of the last finished UTC days gets its fleet report appended to
// daily.jsonl in the home, once. The seal only appends; a day counts as sealed while one of its
// lines reads back as a DailyLine.
//
//   auto sealed = report::seal_missing_days(paths, state::now_ts(), 7);
//   if (!sealed) warn(sealed.error());          // daily.jsonl exists but cannot be read
//   for (const auto& day : *sealed) info(day);
//
// Blocking file work: callers on an event loop run it on the blocking pool.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/paths.h"

namespace merovane::core::report {

/// The seal's file in the home.
std::filesystem::path daily_jsonl(const paths::Paths& paths);

/// "YYYY-MM-DD" of UTC day `day` (days since 1970-01-01, proleptic Gregorian calendar; the year
/// takes more than four digits when it needs them).
std::string day_name(std::uint64_t day);

/// One pass over the `days_back` finished days before the day of `now`, oldest first. A day is
/// appended when no line of daily.jsonl for it reads back and the run ledger reaches back to its
/// start (its first readable record's ts <= the day's start). Returns the days appended.
///
/// Only a missing daily.jsonl means "nothing sealed yet". Any other failure to read it ends the
/// pass at once with the reason (appending then would repeat every day on every pass): so does
/// anything but a regular file of at most 64 MiB (a link, a FIFO, a device, a directory), which
/// is refused without waiting on it or reading it. Lines are
/// judged one by one: a line that is not UTF-8 or does not read back is passed over. When the
/// file's last line has no line end, the first append puts one before its own line, in the same
/// write. A day whose line cannot be written is left for a later pass.
tl::expected<std::vector<std::string>, std::string> seal_missing_days(
    const paths::Paths& paths, std::uint64_t now, std::uint64_t days_back);

}  // namespace merovane::core::report
