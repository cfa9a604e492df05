/*
 * Checks the JSON form of a daily report in both directions: what daily_line and report_json
 * write, and what read_daily_line takes or refuses. One fixed line for a day without runs is the
 * common base. The writer must reproduce it byte for byte, and example_with swaps one fragment in
 * it to build most of the accepted and rejected inputs. A filled report from full_report is
 * written, read and written again, so a value lost on the way shows up as a difference.
 */
#include "core/report/report_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace merovane::core::report {
namespace {

// The window runs from 2025-03-07 00:00 UTC to the next midnight, 86400 seconds later, and made_ts
// lies 4500 seconds after its end. Key order, the missing spaces and the 0.0 form all matter,
// because tests compare the whole text and cut it at fixed offsets.
constexpr std::string_view kExampleLine =
    R"({"day":"2025-03-07","report":{"schema":1,"window":{"from_ts":1741305600,"to_ts":1741392000},"made_ts":1741396500,"runs":0,"headline":{},"receipts":{"by_receipt":{},"local_by_reason":{},"degraded":0,"degraded_pct":0.0,"degraded_over_limit":false,"refused_by":{}},"placement":{"by_placed":{},"admits_one":0,"admits_all":0},"phases":{},"concurrency":{},"same_repo_busy":{},"incidents":{"total":0,"by_kind":{},"by_code":{},"disk_full_by_worker":{}},"coverage":{"missing_pct":{},"unreliable":{}}}})";

// A report with every section filled, values as the computation stores them.
Report full_report() {
  // The numbers are set by hand but agree with each other: 9 ok and 3 local receipts make 12 runs,
  // 2 degraded of 12 is 16.7 percent, and 12.5 of 30.0 landed seconds is 41.7 percent. Keep them
  // distinct from the defaults where possible, or the round trip can't notice a dropped field.
  Report r;
  r.window = {1741305600, 1741392000};
  r.made_ts = 1741396500;
  r.runs = 12;
  r.headline["mini"] = Headline{12.5, 30.0, 41.7, 100.2, 0.1, true};
  // With 0.0 admitted seconds there is nothing to divide by, so the share is absent rather than
  // zero. This entry covers the null form of share_pct.
  r.headline["studio"] = Headline{0.0, 0.0, std::nullopt, 3.0, 0.0, true};
  r.receipts.by_receipt = {{"ok", 9}, {"local", 3}};
  r.receipts.local_by_reason = {{"-", 1}, {"degraded", 2}};
  r.receipts.degraded = 2;
  r.receipts.degraded_pct = 16.7;
  r.receipts.degraded_over_limit = true;
  r.receipts.refused_by = {{"mini", 2}};
  r.placement.by_placed = {{"-", 3}, {"auto", 9}};
  r.placement.admits_one = 1;
  r.placement.admits_all = 8;
  // Only connect and queue get statistics. The others keep their defaults, which lets the round
  // trip cover present and omitted statistics within one record.
  Phases p;
  p.n = 3;
  p.connect = Quantiles{3, 40, 90, 0.2};
  p.queue = Quantiles{1, 5, 5, 0.0};
  p.overhead_s = 10.0;
  p.unnamed_s = 2.5;
  p.unnamed_pct = 25.0;
  p.slow_sync = false;
  p.unnamed_over_limit = false;
  r.phases["mini"] = p;
  // A wholly default record still has to appear under its key, with its plain fields written and
  // its statistics left out.
  r.phases["studio"] = Phases{};
  r.concurrency["Widgets"] = Concurrency{100.2, Overlap{2, 1.0, 0.0}, Overlap{1, 0.0, 0.0}};
  r.same_repo_busy["mini"] = SameRepoBusy{1, 4.0, 4000};
  r.incidents.total = 3;
  r.incidents.by_kind = {{"needs_you", 3}};
  r.incidents.by_code = {{"disk_full", 3}};
  r.incidents.disk_full_by_worker = {{"-", 1}, {"big", 2}};
  r.coverage.missing_pct = {{"placed_by", 25.0}, {"reason", 33.3}};
  r.coverage.unreliable = {{"headline", "placed_by"}, {"receipts", "reason"}};
  return r;
}

TEST(ReportJson, ExampleLineReadsAndWritesBackByteForByte) {
  auto line = read_daily_line(kExampleLine);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->day, "2025-03-07");
  EXPECT_EQ(line->report.window.from_ts, 1741305600u);
  // Reading and writing back proves that nothing in the line is dropped or reformatted.
  EXPECT_EQ(daily_line(line->day, line->report), kExampleLine);

  // The same bytes must also come from a report built in code. Only the window and made_ts are set
  // here, so the schema number 1, the zeros and the empty maps come without the caller's help.
  Report empty;
  empty.window = {1741305600, 1741392000};
  empty.made_ts = 1741396500;
  EXPECT_EQ(daily_line("2025-03-07", empty), kExampleLine);
}

TEST(ReportJson, FullReportRoundTrips) {
  const Report r = full_report();
  const std::string text = daily_line("2025-03-07", r);
  auto back = read_daily_line(text);
  ASSERT_TRUE(back) << back.error();
  // Equality covers the doubles exactly, so the written digits must be enough to restore each
  // value. The second write then shows that the text is stable too.
  EXPECT_EQ(back->report, r);
  EXPECT_EQ(daily_line(back->day, back->report), text);
  // An absent share is written as null; empty phase statistics are left out.
  EXPECT_NE(text.find(R"("studio":{"landed_s":0.0,"admitted_s":0.0,"share_pct":null,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("mini":{"n":3,"connect":{"n":3,"p50_ms":40,"p90_ms":90,"sum_s":0.2},"queue":{)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("studio":{"n":0,"overhead_s":0.0,)"), std::string::npos);
  // The prefix {"day":"2025-03-07","report": is 29 bytes long and one closing brace follows the
  // report, hence 30 bytes less in total. The offsets hold only for a day name of ten characters.
  EXPECT_EQ(report_json(r), text.substr(29, text.size() - 30));
}

TEST(ReportJson, MapKeysSortByBytes) {
  Report r;
  // Upper case Z is 0x5a and sorts before a at 0x61, while the first byte of é is 0xc3 and sorts
  // last. Comparing bytes as signed values would put é first, and ignoring case would put Zeta
  // after beta.
  r.receipts.by_receipt = {{"\xc3\xa9t\xc3\xa9", 1}, {"beta", 1}, {"Zeta", 1}, {"alpha", 1}};
  const std::string text = report_json(r);
  EXPECT_NE(text.find("{\"Zeta\":1,\"alpha\":1,\"beta\":1,\"\xc3\xa9t\xc3\xa9\":1}"),
            std::string::npos);
}

TEST(ReportJson, TextsEscapeQuotesBackslashesAndControls) {
  Report r;
  r.receipts.by_receipt = {{"a\"b\\c\x01\t\xe2\x82\xac", 1}};
  EXPECT_NE(report_json(r).find(R"("a\"b\\c\u0001\t€":1)"), std::string::npos);
}

TEST(ReportJson, FloatsAreShortestWithAPointAndNotFiniteIsNull) {
  Report r;
  // A whole number still needs its point, so 25 is written as 25.0. The next value, -0.1, has no
  // exact binary form and must come out in its shortest digits, not as a long expansion.
  r.receipts.degraded_pct = 25;
  r.placement.admits_one = 0;
  EXPECT_NE(report_json(r).find(R"("degraded_pct":25.0,)"), std::string::npos);
  r.receipts.degraded_pct = -0.1;
  EXPECT_NE(report_json(r).find(R"("degraded_pct":-0.1,)"), std::string::npos);
  // JSON has no spelling for NaN, so the writer falls back to null.
  r.receipts.degraded_pct = std::numeric_limits<double>::quiet_NaN();
  const std::string text = daily_line("2025-03-07", r);
  EXPECT_NE(text.find(R"("degraded_pct":null,)"), std::string::npos);
  // null is taken only by share_pct: such a line does not read back.
  EXPECT_FALSE(read_daily_line(text));
}

// Replaces the first occurrence of `from` in the example line.
std::string example_with(std::string_view from, std::string_view to) {
  // A fragment that isn't found is reported first, and then replace throws std::out_of_range for
  // the npos position. A mistyped case therefore can't slip through as the unchanged example.
  std::string line(kExampleLine);
  auto at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  line.replace(at, from.size(), to);
  return line;
}

TEST(ReportJson, RejectedLines) {
  // Integer fields refuse a fraction, an exponent (1e2, though it equals 100), a sign and
  // overflow: 18446744073709551616 is 2^64, and 4294967296 is 2^32, too large for schema. A record
  // field may be neither missing nor repeated, and a record given as an array needs its exact
  // length, so five or seven values fail for the six of a headline. After the closing brace only
  // JSON whitespace may follow, which excludes the vertical tab.
  const std::string rejected[] = {
      example_with(R"(,"coverage":{"missing_pct":{},"unreliable":{}})", ""),
      example_with(R"("made_ts":1741396500)", R"("made_ts":-1)"),
      example_with(R"("runs":0)", R"("runs":1.5)"),
      example_with(R"("runs":0)", R"("runs":1e2)"),
      example_with(R"("runs":0)", R"("runs":18446744073709551616)"),
      example_with(R"("schema":1)", R"("schema":4294967296)"),
      example_with(R"("runs":0)", R"("runs":"0")"),
      example_with(R"("degraded_over_limit":false)", R"("degraded_over_limit":"false")"),
      example_with(R"("degraded_pct":0.0)", R"("degraded_pct":null)"),
      example_with(R"("made_ts")", R"("window":{"from_ts":1,"to_ts":2},"made_ts")"),
      example_with(R"("headline":{})", R"("headline":{"mini":{"landed_s":0,"admitted_s":0,"share_pct":null,"child_s":0,"busy_pct":0,"idle":"false"}})"),
      example_with(R"("headline":{})", R"("headline":{"mini":{"landed_s":0,"admitted_s":0,"share_pct":"1","child_s":0,"busy_pct":0,"idle":false}})"),
      example_with(R"("headline":{})", R"("headline":{"mini":[0,0,0,0,false]})"),
      example_with(R"("headline":{})", R"("headline":{"mini":[0,0,null,0,0,false,1]})"),
      example_with(R"("headline":{})", R"("headline":[])"),
      example_with(R"("by_receipt":{})", R"("by_receipt":{"ok":-1})"),
      example_with(R"("by_receipt":{})", R"("by_receipt":{"ok":null})"),
      example_with(R"("unreliable":{})", R"("unreliable":{"headline":1})"),
      example_with(R"("phases":{})", R"("phases":{"w":{"n":0,"overhead_s":0,"unnamed_s":0,"unnamed_pct":0,"slow_sync":false}})"),
      example_with(R"("phases":{})", R"("phases":{"w":{"n":0,"sync":{"n":1,"p50_ms":1,"p90_ms":1},"overhead_s":0,"unnamed_s":0,"unnamed_pct":0,"slow_sync":false,"unnamed_over_limit":false}})"),
      example_with(R"("day":"2025-03-07")", R"("day":7)"),
      std::string(kExampleLine) + "x",
      std::string(kExampleLine) + " {}",
      std::string(kExampleLine) + "\v",
      std::string(kExampleLine.substr(0, kExampleLine.size() - 1)),
      "",
      "[]",
      R"({"day":"2025-03-07"})",
      "null",
  };
  // A non-fatal check lets the loop go on, and the printed line identifies each input that was
  // wrongly accepted.
  for (const auto& line : rejected) EXPECT_FALSE(read_daily_line(line)) << line;
}

TEST(ReportJson, AcceptedLines) {
  struct Case {
    std::string line;
    // Left null where it is enough that the line reads and keeps its day.
    std::function<void(const DailyLine&)> check;
  };
  // These mark the tolerant side of the reader: unknown keys are skipped at any depth, even with
  // nested values. Arrays fill records by position, so in [1,2,50.0,3,4,false] the third value is
  // share_pct. Float fields take exponents that integer fields refuse, and -2.5e1 reads as -25.
  // The last case gives the outer record as an array too, cutting the report out of the example
  // with the 29 and 30 byte offsets.
  const Case cases[] = {
      {std::string(kExampleLine) + "  \t", nullptr},
      {std::string(kExampleLine) + "\r", nullptr},
      {" \r\n" + std::string(kExampleLine), nullptr},
      {example_with(R"("runs":0)", R"("runs":0,"note":"x")"), nullptr},
      {example_with(R"("by_kind":{})", R"("by_kind":{},"extra":{"deep":[1,{"a":null}]})"), nullptr},
      {example_with(R"("from_ts":1741305600,)", R"("note":[1,2],"from_ts":1741305600,)"), nullptr},
      // keys in any order
      {example_with(R"("window":{"from_ts":1741305600,"to_ts":1741392000})",
                    R"("window":{"to_ts":1741392000,"from_ts":1741305600})"),
       nullptr},
      // a record as an array of all its values
      {example_with(R"("window":{"from_ts":1741305600,"to_ts":1741392000})",
                    R"("window":[1741305600,1741392000])"),
       nullptr},
      // floats take integers
      {example_with(R"("degraded_pct":0.0)", R"("degraded_pct":0)"), nullptr},
      {example_with(R"("degraded_pct":0.0)", R"("degraded_pct":-2.5e1)"),
       [](const DailyLine& d) { EXPECT_EQ(d.report.receipts.degraded_pct, -25.0); }},
      // a map's repeated key keeps the last value
      {example_with(R"("by_receipt":{})", R"("by_receipt":{"ok":1,"ok":7})"),
       [](const DailyLine& d) { EXPECT_EQ(d.report.receipts.by_receipt.at("ok"), 7u); }},
      // share_pct null, absent, or a number
      {example_with(R"("headline":{})", R"("headline":{"mini":{"landed_s":0,"admitted_s":0,"share_pct":null,"child_s":0,"busy_pct":0,"idle":true}})"),
       [](const DailyLine& d) { EXPECT_FALSE(d.report.headline.at("mini").share_pct); }},
      {example_with(R"("headline":{})", R"("headline":{"mini":{"landed_s":0,"admitted_s":0,"child_s":0,"busy_pct":0,"idle":true}})"),
       [](const DailyLine& d) { EXPECT_FALSE(d.report.headline.at("mini").share_pct); }},
      {example_with(R"("headline":{})", R"("headline":{"mini":[1,2,50.0,3,4,false]})"),
       [](const DailyLine& d) { EXPECT_EQ(d.report.headline.at("mini").share_pct, 50.0); }},
      // missing statistics read as zero
      {example_with(R"("phases":{})", R"("phases":{"w":{"n":0,"overhead_s":0,"unnamed_s":0,"unnamed_pct":0,"slow_sync":false,"unnamed_over_limit":false}})"),
       [](const DailyLine& d) { EXPECT_EQ(d.report.phases.at("w"), Phases{}); }},
      {"[\"2025-03-07\"," + std::string(kExampleLine.substr(29, kExampleLine.size() - 30)) + "]",
       nullptr},
  };
  for (const auto& c : cases) {
    auto d = read_daily_line(c.line);
    // Must be fatal, since the checks below dereference the result.
    ASSERT_TRUE(d) << c.line << "\n" << d.error();
    EXPECT_EQ(d->day, "2025-03-07");
    if (c.check) c.check(*d);
  }
}

}  // namespace
}  // namespace merovane::core::report
