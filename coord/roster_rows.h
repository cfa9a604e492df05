#pragma once
// The roster rows the coordinator acts on: one row per worker id. Two rows with one id would
// otherwise make every user of the roster choose differently (the link, the snapshot, the
// fabric); all of them take the last row of an id, through this one function.

#include <string>
#include <vector>

#include "core/config/workers.h"

namespace merovane::coord {

struct DedupedRows {
  /// The rows in file order, each id once: the last row written for it.
  std::vector<core::config::WorkerEntry> rows;
  /// The ids that had more than one row, in the order of their first row.
  std::vector<std::string> duplicates;
};

DedupedRows dedupe_rows(std::vector<core::config::WorkerEntry> rows);

}  // namespace merovane::coord
