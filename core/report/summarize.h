#pragma once
// Computing the fleet report from the ledgers.
//
//   Report day = report::from_ledgers(paths, start, start + 86400, now);
//   Report any = report::summarize(runs, incidents, from, to, made_ts);   // pure
//
// Terms: the window runs are the run records with from <= ts < to in the order given; the fleet
// runs are the window runs whose receipt is neither "local" nor "bypass" and whose worker is
// neither "" nor "-". A worker key is the worker in ASCII lower case; a project key is `project`,
// else `repo`, when not empty. Every float is rounded once, last (round_one_decimal). Integer sums
// saturate at the largest u64 instead of wrapping.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/report/report.h"
#include "core/state/incident.h"
#include "core/state/run_ledger.h"

namespace merovane::core::report {

/// Reads the run records and the incidents with ts >= from and summarises them. Never fails: the
/// ledger readers skip what they cannot read.
Report from_ledgers(const paths::Paths& paths, std::uint64_t from, std::uint64_t to,
                    std::uint64_t made_ts);

/// The report of [from, to) over `runs` and `incidents`, which may hold records outside it.
Report summarize(std::span<const incident::RunRecord> runs,
                 std::span<const incident::Incident> incidents, std::uint64_t from,
                 std::uint64_t to, std::uint64_t made_ts);

/// Count, 50th and 90th percentile (the sorted values at p·(n−1) rounded half away from zero, not
/// interpolated) and the sum in seconds of millisecond values.
Quantiles quantiles(std::vector<std::uint64_t> values);

/// The overlap of (start, end) intervals in seconds: events (start, +1) and (max(end, start), −1)
/// sorted by (time, change), so intervals that merely touch never overlap.
Overlap overlap(std::span<const std::pair<std::uint64_t, std::uint64_t>> intervals);

/// The run's worker in ASCII lower case (only A to Z change).
std::string worker_key(std::string_view worker);

}  // namespace merovane::core::report
