/*
 * Reduces the roster to its last row per worker id and wraps its loading in a file cache.
 */
#include "coord/roster_rows.h"

#include <map>

namespace merovane::coord {

DedupedRows dedupe_rows(std::vector<core::config::WorkerEntry> rows) {
  std::map<std::string, std::size_t> last;
  std::map<std::string, int> seen;
  DedupedRows out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    last[rows[i].id] = i;
    if (++seen[rows[i].id] == 2) out.duplicates.push_back(rows[i].id);
  }
  // Ids a, b, a leave last[a] = 2 and last[b] = 1: row 0 is dropped, rows 1 and 2 stay.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (last[rows[i].id] == i) out.rows.push_back(std::move(rows[i]));
  }
  return out;
}

std::shared_ptr<RosterFile> roster_file(const core::paths::Paths& paths) {
  return std::make_shared<RosterFile>(paths.workers_toml(),
                                      [paths] { return core::config::load_workers(paths); });
}

}  // namespace merovane::coord
