/*
 * Checks seal_missing_days, which appends a report line to daily.jsonl for each day it seals and
 * returns the names of those days. The sealing tests work in a temporary home held by SealHome,
 * run passes at chosen times and compare the returned days with the file. A day is sealed once it
 * has ended, if it lies within the given number of days back, starts no earlier than the first run
 * record and has no readable line yet. Several tests damage the file between two passes to show
 * which lines are sealed again and that the rest stay untouched.
 */
#include "core/report/seal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/report/report_json.h"
#include "core/state/incident.h"
#include "core/state/run_ledger.h"
#include "core/state/ledger_file.h"
#include "tests/support/child_body.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::report {
namespace {

// One pass as nobody over the home args[0] at the time args[1]: 3 when it stopped because
// daily.jsonl could not be read, 10 + the number of days sealed otherwise.
MEROVANE_CHILD_BODY(seal_pass_as_nobody) {
  // The group has to change first, because after giving up the user id the process may no longer
  // change its group. Switching needs privilege; without it the body ends with 2, which matches
  // neither expected result.
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
  paths::Paths p;
  p.home = args.at(0);
  auto sealed = seal_missing_days(p, std::stoull(args.at(1)), 7);
  if (!sealed) return sealed.error().starts_with("cannot read") ? 3 : 1;
  // The offset of 10 keeps a count of days, even zero, apart from the failure codes 1, 2 and 3.
  return 10 + static_cast<int>(sealed->size());
}

constexpr std::uint64_t kSealDay = 86400;
constexpr std::uint64_t kMar2 = 1740873600;          // 2025-03-02 00:00:00 UTC
constexpr std::uint64_t kNow = 1741396500;           // 2025-03-08 01:15:00 UTC
// Its made_ts equals kNow, so a pass at kNow over a day without runs must produce exactly these
// bytes.
constexpr std::string_view kEmptyMar7 =
    R"({"day":"2025-03-07","report":{"schema":1,"window":{"from_ts":1741305600,"to_ts":1741392000},"made_ts":1741396500,"runs":0,"headline":{},"receipts":{"by_receipt":{},"local_by_reason":{},"degraded":0,"degraded_pct":0.0,"degraded_over_limit":false,"refused_by":{}},"placement":{"by_placed":{},"admits_one":0,"admits_all":0},"phases":{},"concurrency":{},"same_repo_busy":{},"incidents":{"total":0,"by_kind":{},"by_code":{},"disk_full_by_worker":{}},"coverage":{"missing_pct":{},"unreliable":{}}}})";

using Days = std::vector<std::string>;

struct SealHome {
  testing::TempDir dir;
  paths::Paths paths;
  SealHome() { paths.home = dir.path(); }

  // Appends one run through the real ledger code. For most tests only ts matters, as it decides
  // how far back days can be sealed.
  void run_at(std::uint64_t ts, std::string worker = "mini") {
    incident::RunRecord r;
    r.ts = ts;
    r.job_id = "j";
    r.argv0 = "cargo";
    r.worker = std::move(worker);
    r.child_ms = 1000;
    incident::append_run(paths, r);
  }
  std::filesystem::path daily() const { return daily_jsonl(paths); }
  std::string text() const { return testing::file_text(daily()); }
  void set_text(const std::string& text) const { testing::write_text(daily(), text); }
  Days seal(std::uint64_t now = kNow, std::uint64_t back = 7) const {
    auto sealed = seal_missing_days(paths, now, back);
    // Fatal assertions need a function returning void, so a failure is recorded here and an empty
    // list returned. The error is read only when the check fails.
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : Days{};
  }
  // The days of the file's lines that read back, in file order.
  Days readable_days() const {
    Days out;
    const std::string t = text();
    // Lines that don't parse are passed over, so a damaged line shows up as a missing day.
    for (auto line : incident::ledger::split_lines(t)) {
      if (auto d = read_daily_line(line)) out.push_back(d->day);
    }
    return out;
  }
};

TEST(DailySeal, DayNames) {
  struct Case {
    std::uint64_t day;
    std::string_view name;
  };
  // Days count from 1970-01-01 as 0. Day 59 is 31 + 28, so March 1 follows directly in a year
  // without a leap day. The year 2000 is a leap year although it divides by 100, and the last pair
  // crosses into a five-digit year.
  const Case cases[] = {{0, "1970-01-01"},       {59, "1970-03-01"},
                        {11016, "2000-02-29"},   {19782, "2024-02-29"},
                        {kMar2 / kSealDay, "2025-03-02"}, {2932896, "9999-12-31"},
                        {2932897, "10000-01-01"}};
  for (const auto& c : cases) EXPECT_EQ(day_name(c.day), c.name) << c.day;
}

TEST(DailySeal, SealsTheFinishedDaysTheLedgerReachesOnce) {
  SealHome h;
  // The ledger starts at 10:00 on March 2, so that day is only partly covered and sealing begins
  // with March 3.
  h.run_at(kMar2 + 10 * 3600);
  EXPECT_EQ(h.seal(), (Days{"2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07"}));
  EXPECT_EQ(h.readable_days(), (Days{"2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07"}));
  // A day without runs inside a ledger that reaches back far enough: runs 0, the example line.
  const std::string text = h.text();
  EXPECT_TRUE(text.ends_with(std::string(kEmptyMar7) + "\n"));
  // Half an hour later it is still March 8, so no further day has ended and the file must keep its
  // exact bytes.
  EXPECT_EQ(h.seal(kNow + 1800), Days{});
  EXPECT_EQ(h.text(), text);
}

TEST(DailySeal, AFirstRecordExactlyAtTheDayStartLetsTheDayThrough) {
  SealHome h;
  // One second later and March 2 would not count as covered. From midnight on, March 2 to 7 gives
  // six days.
  h.run_at(kMar2);
  EXPECT_EQ(h.seal().front(), "2025-03-02");
  EXPECT_EQ(h.readable_days().size(), 6u);
  const auto mar2 = read_daily_line(incident::ledger::split_lines(h.text()).front());
  ASSERT_TRUE(mar2);
  EXPECT_EQ(mar2->report.runs, 1u);
  EXPECT_EQ(mar2->report.made_ts, kNow);
}

TEST(DailySeal, NoRunRecordSealsNothing) {
  SealHome h;
  // An incident alone doesn't show how far back the runs reach, so it opens no day for sealing.
  incident::Incident i;
  i.ts = kMar2 + 100;
  i.key = "k";
  incident::append(h.paths, i);
  EXPECT_EQ(h.seal(), Days{});
  // Lines that aren't full run records, including one with just a ts, count as no record at all.
  testing::write_text(h.paths.jobs_jsonl(), "not a record\n{\"ts\":1}\n");
  EXPECT_EQ(h.seal(), Days{});
  EXPECT_EQ(h.text(), "<unreadable>");  // not even created
}

TEST(DailySeal, TheEpochAndZeroDaysBack) {
  SealHome h;
  h.run_at(0);
  // At time 0 no day has ended. The last pass looks 7 days back from day 3, past the epoch, and
  // must stop at day 0 instead of wrapping below zero.
  EXPECT_EQ(h.seal(0), Days{});
  EXPECT_EQ(h.seal(kNow, 0), Days{});
  EXPECT_EQ(h.seal(3 * kSealDay + 5), (Days{"1970-01-01", "1970-01-02", "1970-01-03"}));
}

TEST(DailySeal, ATruncatedLineIsSealedAgainAtTheEndWhileRecent) {
  SealHome h;
  // The ledger starts on February 10, well before the seven days back from March 8, so the first
  // pass seals March 1 to 7.
  h.run_at(kMar2 - 20 * kSealDay);
  const std::string old_line =
      daily_line("2025-02-10", Report{}).substr(0, 60);  // cut short, too old to matter
  h.seal();
  std::string text = h.text();
  // Cut the 2025-03-06 line short in place.
  const auto at = text.find(R"({"day":"2025-03-06")");
  const auto end = text.find('\n', at);
  // Keeps the first 40 bytes and the line end, so the damage stays within one line. The new March
  // 6 line goes to the end, after March 7, which means file order is not always date order.
  text.erase(at + 40, end - (at + 40));
  h.set_text(old_line + "\n" + text);
  EXPECT_EQ(h.seal(), Days{"2025-03-06"});
  EXPECT_EQ(h.readable_days(),
            (Days{"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05",
                  "2025-03-07", "2025-03-06"}));
  EXPECT_TRUE(h.text().starts_with(old_line + "\n"));
}

TEST(DailySeal, AnUnterminatedLastLineCountsAndTheNextAppendEndsIt) {
  SealHome h;
  h.run_at(kMar2 + 10);
  h.seal();
  std::string text = h.text();
  // Drops the final line end. The last line is still complete JSON and counts as sealed, so the
  // next pass has nothing to add and leaves the file alone.
  text.pop_back();
  h.set_text(text);
  EXPECT_EQ(h.seal(), Days{});
  EXPECT_EQ(h.text(), text);
  // A day later March 8 is due. The missing line end must be written before the new line, or both
  // would merge into one unreadable line; the checks below also rule out a blank line between
  // them.
  EXPECT_EQ(h.seal(kNow + kSealDay), Days{"2025-03-08"});
  EXPECT_EQ(h.readable_days(), (Days{"2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06",
                                     "2025-03-07", "2025-03-08"}));
  EXPECT_EQ(h.text().find("\n\n"), std::string::npos);
  EXPECT_TRUE(h.text().ends_with("}\n"));
}

TEST(DailySeal, ABadByteUnsealsOnlyItsOwnLine) {
  SealHome h;
  h.run_at(kMar2 + 10);
  h.seal();
  std::string text = h.text();
  const auto at = text.find(R"({"day":"2025-03-05")");
  // Overwrites the m of made_ts, leaving the length and the line ends as they were.
  text[text.find("made_ts", at)] = '\xff';
  h.set_text(text);
  EXPECT_EQ(h.seal(), Days{"2025-03-05"});
  // A carriage return before a line end, duplicates and older days change nothing either.
  text = h.text();
  const auto mar4 = text.find(R"({"day":"2025-03-04")");
  // The carriage return lands just before the line end, where the reader takes it as trailing
  // whitespace.
  text.insert(text.find('\n', mar4), "\r");
  text += std::string(kEmptyMar7) + "\n" + daily_line("2025-01-01", Report{}) + "\n";
  h.set_text(text);
  EXPECT_EQ(h.seal(), Days{});
  EXPECT_EQ(h.text(), text);
}

TEST(DailySeal, AFileThatCannotBeReadStopsThePass) {
  SealHome h;
  h.run_at(kMar2);
  // A directory in place of the file makes reading fail. The pass must report that and not treat
  // it as an empty file, which would mean sealing everything anew.
  std::filesystem::create_directory(h.daily());
  auto sealed = seal_missing_days(h.paths, kNow, 7);
  ASSERT_FALSE(sealed);
  EXPECT_NE(sealed.error().find("daily.jsonl"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(h.daily()));
}

TEST(DailySeal, AWriteOnlyFileGainsNoLineForAnUnprivilegedUser) {
  SealHome h;
  h.run_at(kMar2);
  // The other user needs search permission on the home to reach the files in it.
  ASSERT_EQ(::chmod(h.dir.path().c_str(), 0755), 0);
  // The runs are the owner's alone; the other user stands for the owner here and must read them.
  ASSERT_EQ(::chmod(h.paths.jobs_jsonl().c_str(), 0644), 0);
  // The file must exist beforehand, since mode 0755 doesn't let the other user create one. With
  // 0222 an append would succeed but a read fails, so a pass that skipped the read error would add
  // days it can't check for.
  h.set_text("");
  ASSERT_EQ(::chmod(h.daily().c_str(), 0222), 0);
  const std::vector<std::string> args = {h.dir.path().string(), std::to_string(kNow)};
  EXPECT_EQ(testing::run_child_body("seal_pass_as_nobody", args), 3);
  EXPECT_EQ(std::filesystem::file_size(h.daily()), 0u);
  // The same file, readable: the user's pass seals the days.
  ASSERT_EQ(::chmod(h.daily().c_str(), 0666), 0);
  // 10 + 6 stands for March 2 to 7, the six days covered by a run at midnight on March 2.
  EXPECT_EQ(testing::run_child_body("seal_pass_as_nobody", args), 10 + 6);
}

}  // namespace
}  // namespace merovane::core::report
