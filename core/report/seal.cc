#include "core/report/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs/own_file.h"
#include "core/fs/untrusted_read.h"
#include "core/paths.h"
#include "core/report/report_json.h"
#include "core/report/summarize.h"
#include "core/state/ledger_file.h"
#include "core/state/run_ledger.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

namespace merovane::core::report {

namespace {

constexpr std::uint64_t kDaySeconds = 86400;

/// The most of daily.jsonl that is read. The file grows by one line a day and is never rotated:
/// a line is a few KiB for a small fleet, some tens of KiB for a large one, so this is years of
/// verdicts, and a pass reads it once an hour.
constexpr std::size_t kDailyMaxBytes = std::size_t{64} << 20;

// What a pass learns from daily.jsonl before it appends.
struct SealedFile {
  std::unordered_set<std::string> days;
};

tl::expected<SealedFile, std::string> read_sealed(const std::filesystem::path& path) {
  SealedFile out;
  fs::UntrustedReadOptions options;
  options.max_bytes = kDailyMaxBytes;
  options.follow_last_link = false;
  auto text = fs::read_untrusted_file(path, options);
  if (!text) {
    if (text.error().missing()) return out;
    return tl::unexpected(text.error().reason);
  }
  for (std::string_view line : incident::ledger::split_lines(*text)) {
    // Judged line by line: one damaged line must not unseal the days of all the others.
    if (line.empty() || !text::is_valid_utf8(line)) continue;
    auto daily = read_daily_line(line);
    if (daily) out.days.insert(std::move(daily->day));
  }
  return out;
}

// The ts of the oldest readable run record in ledger order (the rotated file first), as a full
// read of both files would give it; none when there is no readable record.
std::optional<std::uint64_t> first_run_ts(const paths::Paths& paths) {
  const auto current = paths.jobs_jsonl();
  for (const auto& file : {incident::ledger::rotated(current), current}) {
    const std::string text = incident::ledger::read_whole(file, incident::kRunLimit);
    for (std::string_view line : incident::ledger::split_lines(text)) {
      if (auto run = incident::parse_run(line)) return run->ts;
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path daily_jsonl(const paths::Paths& paths) {
  return paths.home / paths::kDailyJsonl;
}

std::string day_name(std::uint64_t day) {
  // Days to civil date (Howard Hinnant's algorithm), in 64 bits: any u64 time's day fits.
  const std::int64_t z = static_cast<std::int64_t>(day) + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

tl::expected<std::vector<std::string>, std::string> seal_missing_days(const paths::Paths& paths,
                                                                       std::uint64_t now,
                                                                       std::uint64_t days_back) {
  const auto path = daily_jsonl(paths);
  auto file = read_sealed(path);
  if (!file) return tl::unexpected(fmt::format("cannot read {}: {}", path.string(), file.error()));
  std::vector<std::string> sealed;
  const std::optional<std::uint64_t> first_ts = first_run_ts(paths);
  const std::uint64_t today = now / kDaySeconds;
  for (std::uint64_t k = days_back; k >= 1; --k) {
    if (today < k) continue;
    const std::uint64_t day = today - k;
    std::string name = day_name(day);
    if (file->days.contains(name)) continue;
    if (!first_ts) continue;
    const std::uint64_t start = day * kDaySeconds;
    // The ledger must reach back to the day's start, or the day's report would be missing runs.
    if (*first_ts > start) continue;
    const Report report = from_ledgers(paths, start, start + kDaySeconds, now);
    std::string text = daily_line(name, report);
    text += '\n';
    // One write: the line lands whole or not at all as far as other writers go, and a torn
    // line before it is ended first.
    if (!fs::append_lines(path, paths::kHomeFileMode, text)) continue;
    file->days.insert(name);
    sealed.push_back(std::move(name));
  }
  return sealed;
}

}  // namespace merovane::core::report
