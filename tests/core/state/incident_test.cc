/*
 * Exercises the incident ledger, an append-only file of JSON lines with one rotated predecessor,
 * through its public calls and by planting raw bytes on disk. The tests append incidents and then
 * read them back, either as plain records from a given time on or folded into latches that are
 * still open. A latch is tied to its key: an until-cleared line opens or renews it, a resolved
 * line closes it, and a momentary line leaves it alone. The later tests cover what the ledger must
 * survive: several processes writing across a rotation, something else sitting under its name, a
 * torn last line and a full disk.
 */
#include "core/state/incident.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "core/state/ledger_file.h"
#include "tests/core/state/state_test_util.h"

namespace merovane::core::incident {
namespace {

using proto::error::MachineCode;
using IncidentLedger = testing::HomeFixture;

// Code, kind and headline are the same for every line made here, so two calls with equal key,
// latch and detail differ only in ts, which is what the repeat rule needs.
Incident latch_line(std::string key, std::uint64_t ts, Latch latch = Latch::kUntilCleared,
                    std::string detail = "d") {
  Incident i;
  i.ts = ts;
  i.code = MachineCode::unreachable;
  i.kind = IncidentKind::kUnavailable;
  i.key = std::move(key);
  i.latch = latch;
  i.headline = "h";
  i.detail = std::move(detail);
  return i;
}

// A momentary line of exactly `size` bytes (newline included), at least 200.
std::string filler_line(std::size_t size, int n) {
  // Measures the line with its one-byte detail, then pads by the difference. Each x is one byte in
  // JSON, so a bare line of 190 bytes and a size of 500 take 310 of them. A size below the bare
  // length would wrap around, hence the minimum.
  Incident i = latch_line(fmt::format("fill-{}", n), 1, Latch::kMomentary);
  std::string line = incident_line(i);
  i.detail.append(size - line.size(), 'x');
  return incident_line(i);
}

TEST_F(IncidentLedger, ExactLineOfAReadyMadeIncident) {
  const auto before = now_ts();
  Incident i = daemon_not_running("w1", "ssh: refused", "inactive");
  EXPECT_GE(i.ts, before);
  EXPECT_LE(i.ts, now_ts());
  // The clock value was checked against its bounds above; a fixed one lets the whole line be
  // compared byte for byte.
  i.ts = 1700000000;
  // Field order, explicit nulls for unset fields and the closing newline are all part of the
  // expected format.
  EXPECT_EQ(incident_line(i),
            R"({"schema":1,"ts":1700000000,"code":"transient","kind":"needs_you","key":"daemon:w1",)"
            R"("latch":"until_cleared","worker":"w1","repo":null,"job_id":null,)"
            R"("headline":"w1: worker program not running",)"
            R"("detail":"link: ssh: refused; service manager: inactive",)"
            R"("actions":["on w1: systemctl --user start merovane-worker.service",)"
            R"("on w1, without a service manager: merovaned serve"],)"
            R"("attended":false,"actor":null,"session":null,)"
            R"("pid":null,"via":null,"before":null,"after":null})"
            "\n");
  Incident back = daemon_serving_again("w1");
  // Same key as the incident it answers; that is what lets it close the latch.
  EXPECT_EQ(back.key, "daemon:w1");
  EXPECT_EQ(back.headline, "w1 is serving again");
  EXPECT_EQ(back.latch, Latch::kResolved);
  EXPECT_EQ(back.kind, IncidentKind::kInfo);
  EXPECT_TRUE(back.detail.empty());
  EXPECT_TRUE(back.actions.empty());
  Incident lan = local_network_answers_again("w2");
  // The key does not contain the worker, although w2 is named in the headline, so the latch
  // belongs to the machine's network as a whole.
  EXPECT_EQ(lan.key, "local-network:this-mac");
  EXPECT_EQ(lan.headline, "the local network answers again - w2 is back");
  EXPECT_EQ(lan.worker, "w2");
  EXPECT_EQ(kind_label(IncidentKind::kNeedsYou), "NeedsYou");
  EXPECT_EQ(kind_name(IncidentKind::kNeedsYou), "needs_you");
}

TEST_F(IncidentLedger, LineReadingRules) {
  Incident full = latch_line("k", 5);
  full.worker = "w";
  // The largest value 32 bits can hold; the table below refuses the next one, 4294967296.
  full.pid = 4294967295u;
  full.actions = {"a", "b"};
  // A non-ASCII letter and a newline: the newline must be escaped, or the record would spread over
  // two lines.
  full.after = "é\n";
  std::string line = incident_line(full);
  auto back = parse_incident(line);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);

  // Has no braces and no "attended", so each case can add fields before or after it and leave out
  // the required one.
  const std::string base =
      R"("schema":1,"ts":5,"code":"unreachable","kind":"info","key":"k","latch":"momentary",)"
      R"("headline":"h","detail":"")";
  std::string null_headline = base;
  // Finds the value and not the field name, because in "headline" the h is followed by another
  // letter and not by a quote.
  null_headline.replace(null_headline.find(R"("h")"), 3, "null");
  struct Case {
    const char* name;
    std::string line;
    bool reads;
  };
  const Case cases[] = {
      {"minimal", "{" + base + R"(,"attended":false})", true},
      {"any order, unknown keys", R"({"zz":[{}],"attended":true,)" + base + "}", true},
      {"surrounding whitespace", " {" + base + R"(,"attended":false} )" + "\t", true},
      {"no attended", "{" + base + "}", false},
      {"repeated key", "{" + base + R"(,"attended":false,"ts":5})", false},
      {"kind outside", "{" + base + R"(,"attended":false,"kind":"bad"})", false},
      {"null headline", "{" + null_headline + R"(,"attended":false})", false},
      {"null actions", "{" + base + R"(,"attended":false,"actions":null})", false},
      {"pid past u32", "{" + base + R"(,"attended":false,"pid":4294967296})", false},
      {"negative ts", R"({"schema":1,"ts":-5})", false},
      {"junk after", "{" + base + R"(,"attended":false}x)", false},
      {"empty", "", false},
      {"code a number", R"({"code":7,"schema":1,"ts":5,"kind":"info","key":"k","latch":"resolved","headline":"h","detail":"","attended":false})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_incident(c.line).has_value(), c.reads) << c.name;
  }
  // An unknown code is mapped to unrecognised and a higher schema number is kept, so a line from a
  // newer writer is still read.
  auto unknown_code = parse_incident(
      R"({"schema":9,"ts":1,"code":"from_the_future","kind":"info","key":"k","latch":"resolved",)"
      R"("headline":"h","detail":"","attended":false})");
  ASSERT_TRUE(unknown_code);
  EXPECT_EQ(unknown_code->code, MachineCode::unrecognised);
  EXPECT_EQ(unknown_code->schema, 9u);
}

TEST_F(IncidentLedger, NoFilesThenTheFirstAppendCreatesTheHome) {
  // A missing ledger reads as empty and not as a failure.
  EXPECT_TRUE(read_since(paths_, 0).empty());
  EXPECT_TRUE(open_latches(paths_).empty());
  EXPECT_TRUE(open_latches_aged(paths_).empty());
  // Takes away the directory as well, so the append has to make it again before it can create the
  // file.
  std::filesystem::remove_all(paths_.home);
  append(paths_, latch_line("k", 1, Latch::kMomentary));
  EXPECT_EQ(names(), std::vector<std::string>{"incidents.jsonl"});
  EXPECT_EQ(read_since(paths_, 0).size(), 1u);
}

TEST_F(IncidentLedger, RotationAtTheLimitAndOneBytePast) {
  std::string full;
  // Stops with 500 to 999 bytes still free, which keeps the last filler line above filler_line's
  // minimum of 200.
  for (int n = 0; full.size() + 1000 <= kIncidentLimit; ++n) full += filler_line(500, n);
  full += filler_line(kIncidentLimit - full.size(), 9999);
  ASSERT_EQ(full.size(), kIncidentLimit);
  put("incidents.jsonl", full);

  // The size is looked at before the write, so a file exactly at the limit still takes a whole
  // line and ends up over it.
  append(paths_, latch_line("a", 2, Latch::kMomentary));  // exactly at the limit: no rotation
  EXPECT_FALSE(std::filesystem::exists(file("incidents.jsonl.1")));
  EXPECT_EQ(get("incidents.jsonl"), full + incident_line(latch_line("a", 2, Latch::kMomentary)));

  put("incidents.jsonl", full + "\n");  // one byte past
  append(paths_, latch_line("b", 3, Latch::kMomentary));
  // The full file moves aside unchanged and the new line starts the fresh one.
  EXPECT_EQ(get("incidents.jsonl.1"), full + "\n");
  EXPECT_EQ(get("incidents.jsonl"), incident_line(latch_line("b", 3, Latch::kMomentary)));
  EXPECT_TRUE(std::filesystem::exists(file("incidents.jsonl.lock")));

  // A second rotation replaces the first ".1".
  put("incidents.jsonl", full + "\n\n");
  append(paths_, latch_line("c", 4, Latch::kMomentary));
  // Two bytes over the limit identifies the second full file; the first one was only one byte
  // over.
  EXPECT_EQ(get("incidents.jsonl.1").size(), kIncidentLimit + 2);
  // The filler lines carry ts 1 and the earlier a and b lines were overwritten by put(), so only c
  // is left at 2 or later.
  EXPECT_EQ(read_since(paths_, 2).size(), 1u);
}

TEST_F(IncidentLedger, RepeatsOfAnOpenLatchAreKeptOncePerHour) {
  append(paths_, latch_line("k", 1000));
  append(paths_, latch_line("k", 1000 + 3599));  // dropped
  append(paths_, latch_line("k", 999));          // earlier: counts as 0 s apart, dropped
  auto aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].seen, 1u);

  // A dropped line does not move the hour: measured from the dropped 4599 this one would be 1 s
  // apart, but from the written 1000 it is 3600 s.
  append(paths_, latch_line("k", 1000 + 3600));  // written
  aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].seen, 2u);
  EXPECT_EQ(aged[0].first_ts, 1000u);
  EXPECT_EQ(aged[0].latest.ts, 4600u);

  // A different detail is written at once and becomes the latest; the latch keeps its age.
  append(paths_, latch_line("k", 4601, Latch::kUntilCleared, "other"));
  aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].seen, 3u);
  EXPECT_EQ(aged[0].first_ts, 1000u);
  EXPECT_EQ(aged[0].latest.detail, "other");
  // Written so far are the lines at 1000, 4600 and 4601; the two dropped ones never reached the
  // file.
  EXPECT_EQ(read_since(paths_, 0).size(), 3u);

  // Momentary lines are never de-duplicated.
  append(paths_, latch_line("k", 4601, Latch::kMomentary, "other"));
  append(paths_, latch_line("k", 4601, Latch::kMomentary, "other"));
  EXPECT_EQ(read_since(paths_, 0).size(), 5u);
  EXPECT_EQ(open_latches_aged(paths_)[0].seen, 3u);
}

TEST_F(IncidentLedger, LatchFolding) {
  append(paths_, latch_line("lone", 1, Latch::kResolved));  // written, changes nothing
  append(paths_, latch_line("b", 20));
  append(paths_, latch_line("a", 10));
  append(paths_, latch_line("m", 5, Latch::kMomentary));
  // Carries the current time, so its latch is the youngest of the three.
  append(paths_, daemon_not_running("w1", "l", "m"));
  append(paths_, latch_line("b", 30, Latch::kUntilCleared, "newer"));
  // Every line is kept as a record, including the resolved line that had nothing to close.
  EXPECT_EQ(read_since(paths_, 0).size(), 6u);

  auto aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 3u);
  // The oldest latch comes first, by the time it opened: a opened at 10 and b at 20, although b
  // was written earlier.
  EXPECT_EQ(aged[0].latest.key, "a");
  EXPECT_EQ(aged[1].latest.key, "b");
  EXPECT_EQ(aged[1].first_ts, 20u);
  EXPECT_EQ(aged[1].latest.ts, 30u);
  EXPECT_EQ(aged[2].latest.key, "daemon:w1");

  append(paths_, latch_line("a", 40, Latch::kResolved));
  append(paths_, daemon_serving_again("w1"));
  auto open = open_latches(paths_);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].key, "b");

  append(paths_, latch_line("a", 50));  // reopens afresh
  aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 2u);
  // Reopened at 50, a now stands behind b, which has been open since 20. Its count and age start
  // over.
  EXPECT_EQ(aged[1].latest.key, "a");
  EXPECT_EQ(aged[1].seen, 1u);
  EXPECT_EQ(aged[1].first_ts, 50u);
}

TEST_F(IncidentLedger, MomentaryLinesWithOtherSpacingDoNotTouchLatches) {
  append(paths_, latch_line("k", 1));
  std::string spaced = incident_line(latch_line("k", 2, Latch::kMomentary));
  // The 19 characters are the compact field and value with their quotes and colon. Only the
  // spacing changes, so a reader that looks for the compact text would miss that this line is
  // momentary.
  spaced.replace(spaced.find(R"("latch":"momentary")"), 19, R"("latch" : "momentary")");
  // Written by hand, since append() would produce its own spacing.
  put("incidents.jsonl", get("incidents.jsonl") + spaced);
  auto aged = open_latches_aged(paths_);
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].seen, 1u);
  EXPECT_EQ(read_since(paths_, 0).size(), 2u);
}

TEST_F(IncidentLedger, ReadSinceOrderAndBadLines) {
  std::string old_file = incident_line(latch_line("o1", 50, Latch::kMomentary)) +
                         incident_line(latch_line("o2", 10, Latch::kMomentary));
  std::string current = incident_line(latch_line("c1", 30, Latch::kMomentary));
  // Inserted just before the final newline, so the line ends in CR LF.
  current.insert(current.size() - 1, "\r");  // CRLF
  current += "\n";                           // an empty line
  // The byte 0xff never occurs in valid UTF-8, so this line is skipped while the ones after it are
  // still read.
  current += "{\"not valid utf-8\":\"\xff\"}\n";
  current += "not json\n";
  current += incident_line(latch_line("c2", 20, Latch::kMomentary));
  std::string torn = incident_line(latch_line("c3", 40, Latch::kMomentary));
  current += torn.substr(0, torn.size() / 2);  // a torn last line
  put("incidents.jsonl.1", old_file);
  put("incidents.jsonl", current);

  std::vector<std::string> keys;
  for (const auto& i : read_since(paths_, 20)) keys.push_back(i.key);
  // The rotated file comes first and each file keeps its own order, so the times run 50, 30, 20
  // and are not sorted. o2 at 10 is too old and the torn c3 does not parse.
  EXPECT_EQ(keys, (std::vector<std::string>{"o1", "c1", "c2"}));  // ts == since is kept

  // A complete last line without a newline still counts.
  put("incidents.jsonl", current.substr(0, current.size() - torn.size() / 2) +
                             torn.substr(0, torn.size() - 1));
  // These are o1 at 50 and c3 at 40, which now has its full text.
  EXPECT_EQ(read_since(paths_, 40).size(), 2u);
}

// Appends args[1] incidents of its own (its index is args[2]).
MEROVANE_CHILD_BODY(incident_appender) {
  const auto home = testing::home_paths(args.at(0));
  const int lines = std::stoi(args.at(1));
  const int p = std::stoi(args.at(2));
  for (int i = 0; i < lines; ++i) {
    // The process and line numbers make each key unique, and ts 100 sets these lines apart from
    // the filler, which carries ts 1.
    Incident line = latch_line(fmt::format("p{}-{}", p, i), 100, Latch::kMomentary);
    line.detail.assign(static_cast<std::size_t>(50 + (i * 37) % 400), static_cast<char>('a' + p));
    append(home, line);
  }
  return 0;
}

TEST_F(IncidentLedger, ConcurrentAppendsAcrossARotation) {
  // Fill the ledger to just under its limit, so that the appenders push it over and one of them
  // rotates it while the others keep writing.
  std::string fill;
  // Ends up as the number of filler lines, which the total at the end needs.
  int n = 0;
  while (fill.size() + 600 < kIncidentLimit - 4000) fill += filler_line(600, n++);
  put("incidents.jsonl", fill);
  // The filler leaves at most 4600 bytes below the limit, and 900 lines go well past that.
  // Together they must not fill a second ledger, because another rotation would replace the first
  // ".1" and its lines would be missing from the count.
  const int kProcesses = 6, kLines = 150;
  int ok = testing::run_children(kProcesses, "incident_appender",
                                 {paths_.home.string(), std::to_string(kLines)});
  ASSERT_EQ(ok, kProcesses);
  ASSERT_TRUE(std::filesystem::exists(file("incidents.jsonl.1")));

  std::set<std::string> seen;
  std::size_t lines = 0;
  for (const char* name : {"incidents.jsonl.1", "incidents.jsonl"}) {
    const std::string text = get(name);
    for (std::string_view line : ledger::split_lines(text)) {
      ++lines;
      auto i = parse_incident(line);
      ASSERT_TRUE(i) << "torn line in " << name << ": " << line;
      if (i->ts == 100) {
        // A key seen twice would mean that one append was written twice, or is present in both
        // files.
        EXPECT_TRUE(seen.insert(i->key).second) << i->key;
        // The detail must consist of one repeated letter; a second letter would mean that two
        // writers' bytes were mixed.
        EXPECT_EQ(i->detail.find_first_not_of(i->detail[0]), std::string::npos);
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
  // Counts the filler as well, so a rotation that lost older lines or left stray ones would show.
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses * kLines + n));
}

std::vector<std::string> keys_since_zero(const paths::Paths& paths) {
  std::vector<std::string> out;
  for (const Incident& i : read_since(paths, 0)) out.push_back(i.key);
  return out;
}

// What a job or a user can leave under the ledger's name. Each kind is refused as a ledger and
// named once at ERROR; where a fresh file can take its place, the needs-you incidents land there
// and open their latches, and nothing the planted thing leads to is touched.
TEST_F(IncidentLedger, AReplacedLedgerIsNamedOnceAndItsRecordsLandInAFreshFileWhereTheyCan) {
  struct Case {
    const char* what;
    /// Puts it in place; false when it could not (the case then shows nothing).
    bool (*plant)(const std::filesystem::path& ledger, const std::filesystem::path& outside);
    bool lands;         ///< the records reach a fresh ledger
    const char* named;  ///< what the ERROR names; nullptr: nothing is logged
  };
  namespace stdfs = std::filesystem;
  const Case cases[] = {
      {"a FIFO",
       [](const stdfs::path& ledger, const stdfs::path&) {
         // An ordinary open for writing would block here, as nobody reads from this FIFO.
         return ::mkfifo(ledger.c_str(), 0600) == 0;
       },
       true, "a FIFO"},
      {"a link to a user's file",
       [](const stdfs::path& ledger, const stdfs::path& outside) {
         stdfs::create_symlink(outside / "mine.txt", ledger);
         return true;
       },
       true, "a symbolic link"},
      {"a link to nothing",
       [](const stdfs::path& ledger, const stdfs::path& outside) {
         // Opening this for append with creation would follow the link and make the target, which
         // is why "missing" is looked for at the end.
         stdfs::create_symlink(outside / "missing", ledger);
         return true;
       },
       true, "a symbolic link"},
      {"a link to a user's directory",
       [](const stdfs::path& ledger, const stdfs::path& outside) {
         stdfs::create_directory_symlink(outside, ledger);
         return true;
       },
       true, "a symbolic link"},
      {"an empty directory",
       [](const stdfs::path& ledger, const stdfs::path&) { return stdfs::create_directory(ledger); },
       false, "a directory"},
      {"a directory holding a file",
       [](const stdfs::path& ledger, const stdfs::path&) {
         // Both steps must succeed, or the case would start without the file whose survival it
         // checks.
         return stdfs::create_directory(ledger) &&
                static_cast<bool>(std::ofstream(ledger / "kept") << "kept");
       },
       false, "a directory"},
      // Already handled before: the user's file loses only this name.
      {"a hard link to a user's file",
       [](const stdfs::path& ledger, const stdfs::path& outside) {
         // The ledger is then a regular file with a second name, so its type alone does not give
         // it away. An append in place would end up in the user's file.
         stdfs::create_hard_link(outside / "mine.txt", ledger);
         return true;
       },
       true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    merovane::testing::TempDir scratch;
    paths::Paths paths;
    paths.home = scratch.path() / "home";
    const stdfs::path outside = scratch.path() / "user";
    stdfs::create_directories(paths.home);
    stdfs::create_directories(outside);
    std::ofstream(outside / "mine.txt") << "the user's own\n";
    const stdfs::path ledger = paths.incidents_jsonl();
    ASSERT_TRUE(c.plant(ledger, outside)) << std::strerror(errno);

    // Set up before the first append, so that the single ERROR cannot slip past it.
    telemetry::ScopedCapture cap("trace", /*json=*/false);
    // Eight different keys give eight separate latches, so a record lost while the fresh file was
    // being made would show in the count. Eight tries also show that the ERROR is not repeated.
    for (int n = 0; n < 8; ++n) {
      append(paths, daemon_not_running(fmt::format("w{}", n), "ssh: refused", "inactive"));
    }
    EXPECT_EQ(open_latches(paths).size(), c.lands ? 8u : 0u);
    int errors = 0;
    for (const std::string& line : cap.lines()) {
      if (line.find("ERROR") == std::string::npos) continue;
      ++errors;
      EXPECT_NE(line.find(ledger.string()), std::string::npos) << line;
      if (c.named != nullptr) {
        EXPECT_NE(line.find(c.named), std::string::npos) << line;
      }
    }
    EXPECT_EQ(errors, c.named != nullptr ? 1 : 0);
    // Nothing of the user's was written to or removed.
    EXPECT_EQ(merovane::testing::slurp(outside / "mine.txt"), "the user's own\n");
    EXPECT_FALSE(stdfs::exists(outside / "missing"));
    // Only mine.txt may be there, so nothing was moved or created beside it either.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
    if (!c.lands) {
      // symlink_status does not follow links, so the directory itself must still be in place.
      EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(ledger)));
    }
    if (std::string_view(c.what) == "a directory holding a file") {
      EXPECT_EQ(merovane::testing::slurp(ledger / "kept"), "kept");
    }
  }
}

TEST_F(IncidentLedger, ATornTailNeverSwallowsTheRecordsAfterIt) {
  // Cut short by one byte further down, this gives a record that is complete apart from its
  // newline.
  const std::string whole = incident_line(latch_line("whole", 1, Latch::kMomentary));
  struct Case {
    std::string tail;  // what a crash in an append left at the end of the ledger
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {R"({"schema":1,"ts":5,"code":"trans)", {"a", "b"}},
      {whole.substr(0, whole.size() - 1), {"whole", "a", "b"}},  // all but its newline
      {"\r", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    // The first line is properly ended, so only the tail after it is in question.
    put("incidents.jsonl", incident_line(latch_line("old", 1, Latch::kMomentary)) + c.tail);
    // The append has to end the tail before it writes. Otherwise a would run on from the tail and
    // neither would parse: a whole record followed directly by another counts as junk after the
    // object.
    append(paths_, latch_line("a", 2, Latch::kMomentary));
    append(paths_, latch_line("b", 3, Latch::kMomentary));
    auto expected = c.keys;
    expected.insert(expected.begin(), "old");
    EXPECT_EQ(keys_since_zero(paths_), expected);
  }
}

// A small file system of its own, so the disk really fills in the middle of a line.
class FullDiskLedger : public IncidentLedger {
 protected:
  void SetUp() override {
    // Comes first because the home directory it prepares is the mount point.
    IncidentLedger::SetUp();
    // Mounting needs rights that a normal user often lacks, so the test is skipped there and not
    // failed.
    if (::mount("tmpfs", paths_.home.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // Unmounted before the base class cleans up, since a directory that is still a mount point
    // cannot be removed. MNT_DETACH works even while a file on it is open.
    if (mounted_) ::umount2(paths_.home.c_str(), MNT_DETACH);
    IncidentLedger::TearDown();
  }
  // Takes every free block; true once the file system reported itself full.
  bool fill() const {
    std::FILE* f = std::fopen(file("filler").c_str(), "w");
    if (f == nullptr) return false;
    // Without a buffer each fwrite reaches the file system directly, so a full disk shows as a
    // short count right here and not later at fclose.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(512, 'f');
    bool full = false;
    // At most 1024 blocks of 512 bytes, 512 KiB in all and eight times the size of the mount, so
    // the loop ends even if no write ever fails.
    for (int i = 0; i < 1024 && !full; ++i) full = std::fwrite(block.data(), 1, 512, f) < 512;
    std::fclose(f);
    return full;
  }
  // Stays false when the mount was refused, so that TearDown, which also runs after a skip, does
  // not unmount anything.
  bool mounted_ = false;
};

TEST_F(FullDiskLedger, ALineCutShortByAFullDiskIsTakenBackAndTheNextLands) {
  append(paths_, latch_line("before", 1, Latch::kMomentary));
  ASSERT_TRUE(fill());
  // Longer than a page: the write lands in part, up to the last free byte.
  append(paths_, latch_line("cut", 2, Latch::kMomentary, std::string(6000, 'c')));
  // Gives the space back, so that the next append can succeed and show what became of the partial
  // line.
  std::filesystem::remove(file("filler"));
  append(paths_, latch_line("after", 3, Latch::kMomentary));
  EXPECT_EQ(keys_since_zero(paths_), (std::vector<std::string>{"before", "after"}));
  // The keys alone would also match if the fragment had merely been closed with a newline, so the
  // raw text is searched as well.
  EXPECT_EQ(get("incidents.jsonl").find("ccc"), std::string::npos);  // taken back, not ended
}

}  // namespace
}  // namespace merovane::core::incident
