#pragma once
// The roster rows the coordinator acts on: one row per worker id. Two rows with one id would
// otherwise make every user of the roster choose differently (the link, the snapshot, the
// fabric); all of them take the last row of an id, through this one function.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/config/workers.h"
#include "core/fs/file_cache.h"
#include "core/paths.h"

namespace merovane::coord {

struct DedupedRows {
  /// The rows in file order, each id once: the last row written for it.
  std::vector<core::config::WorkerEntry> rows;
  /// The ids that had more than one row, in the order of their first row.
  std::vector<std::string> duplicates;
};

DedupedRows dedupe_rows(std::vector<core::config::WorkerEntry> rows);

/// workers.toml as loaded: its rows, or why they could not be read.
using RosterLoad = tl::expected<std::vector<core::config::WorkerEntry>, core::config::ConfigError>;
/// workers.toml, parsed again only when the file changed (see core/fs/file_cache.h).
using RosterFile = core::fs::FileCache<RosterLoad>;
/// A cache of the roster of `paths`; its get() blocks: call it from the pool.
std::shared_ptr<RosterFile> roster_file(const core::paths::Paths& paths);

}  // namespace merovane::coord
