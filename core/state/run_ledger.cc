/*
 * Appends run records to the ledger and reads them back by count or by time. The two readers treat
 * the rotated file as the older half of one sequence. Reading by count walks backwards and stops
 * once it has enough; reading by time walks forwards and peeks at the timestamp to avoid parsing
 * old lines.
 */
#include "core/state/run_ledger.h"

#include <algorithm>
#include <charconv>

#include "core/state/ledger_file.h"

namespace merovane::core::incident {

namespace {

// The ts of a line that starts the way every writer starts it, {"schema":N,"ts":T, without
// parsing the rest; none for any other line.
std::optional<std::uint64_t> leading_ts(std::string_view line) {
  constexpr std::string_view kSchema = R"({"schema":)";
  constexpr std::string_view kTs = R"(,"ts":)";
  if (!line.starts_with(kSchema)) return std::nullopt;
  std::size_t pos = kSchema.size();
  while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
  if (pos == kSchema.size() || line.substr(pos, kTs.size()) != kTs) return std::nullopt;
  pos += kTs.size();
  std::uint64_t ts = 0;
  auto [end, ec] = std::from_chars(line.data() + pos, line.data() + line.size(), ts);
  // The digits must be followed by a comma or brace inside the line, so a line cut off within
  // 1700, or a ts of 17.5, gives none.
  if (ec != std::errc() || end == line.data() + pos || end == line.data() + line.size() ||
      (*end != ',' && *end != '}')) {
    return std::nullopt;
  }
  return ts;
}

// Takes records from the end of `file` until `want` are held in `taken` (newest first).
void take_newest(const std::filesystem::path& file, std::size_t want,
                 std::vector<RunRecord>& taken) {
  const std::string text = ledger::read_whole(file, kRunLimit);
  const auto lines = ledger::split_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && taken.size() < want; ++it) {
    auto record = parse_run(*it);
    if (record) taken.push_back(std::move(*record));
  }
}

}  // namespace

void append_run(const paths::Paths& paths, const RunRecord& record) {
  ledger::append_line(paths.home, paths.jobs_jsonl(), run_line(record), kRunLimit);
}

std::vector<RunRecord> read_runs(const paths::Paths& paths, std::size_t n) {
  std::vector<RunRecord> taken;
  if (n == 0) return taken;
  // The cap keeps a huge n from reserving memory up front; the vector still grows past it.
  taken.reserve(std::min<std::size_t>(n, 65536));
  const auto path = paths.jobs_jsonl();
  take_newest(path, n, taken);
  if (taken.size() < n) take_newest(ledger::rotated(path), n, taken);
  // With lines A B here and X Y Z rotated, n = 4 collects B A Z Y, which becomes Y Z A B.
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::vector<RunRecord> read_runs_since(const paths::Paths& paths, std::uint64_t since) {
  std::vector<RunRecord> out;
  const auto path = paths.jobs_jsonl();
  for (const auto& file : {ledger::rotated(path), path}) {
    const std::string text = ledger::read_whole(file, kRunLimit);
    for (std::string_view line : ledger::split_lines(text)) {
      // A line whose start is not recognised goes on to the full parse, which decides by the
      // record's own ts.
      if (auto ts = leading_ts(line); ts && *ts < since) continue;
      auto record = parse_run(line);
      if (record && record->ts >= since) out.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace merovane::core::incident
