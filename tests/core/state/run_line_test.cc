// The direct scan of run lines against the general reader: on every line the scan takes, both
// give the same record; on every other line parse_run answers as the general reader does.
#include "core/state/run_line.h"

#include <gtest/gtest.h>

namespace merovane::core::incident {
namespace {

// Ends in a comma and lacks the required receipt, so whatever follows must supply it unless a case
// is about its absence.
const std::string kHead =
    R"({"schema":1,"ts":5,"job_id":"j","argv0":"a","worker":"w","wall_ms":1,)";
// Appends the remaining keys and closes the object; rest carries no comma at its front, as kHead
// already has one.
std::string with(const std::string& rest) { return kHead + rest + "}"; }

// Whether the scan takes the line itself, and whether the line reads at all.
enum class Scan { kTakes, kDeclines };

// The two expectations are separate because a line the scan declines may still be readable. The
// one pairing that can never pass is a line that is taken yet does not read.
struct LineCase {
  const char* name;
  std::string line;
  Scan scan;
  bool reads;
};

// Runs one line through the scan, the general reader and parse_run, and compares the three results
// with the case and with each other.
void check_agreement(const LineCase& c) {
  SCOPED_TRACE(c.name);
  const auto direct = read_run_direct(c.line);
  const auto tree = read_run_tree(c.line);
  EXPECT_EQ(direct.has_value(), c.scan == Scan::kTakes);
  EXPECT_EQ(tree.has_value(), c.reads) << (tree ? "" : tree.error());
  if (direct) {
    // The scan may give up on a good line, but it must not accept one that the general reader
    // refuses, nor read a different record from it.
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(*direct, *tree);
  }
  const auto parsed = parse_run(c.line);
  // From the outside it must not matter which path was used: parse_run gives the general reader's
  // record, or on failure its very error text.
  ASSERT_EQ(parsed.has_value(), tree.has_value());
  if (parsed) {
    EXPECT_EQ(*parsed, *tree);
  } else {
    EXPECT_EQ(parsed.error(), tree.error());
  }
}

// Fills the optional fields except notes. A line with notes is left to the general reader, so
// setting them here would turn the full line into a declined one.
RunRecord full_record() {
  RunRecord r;
  r.ts = 1741305600;
  r.job_id = "job-00000042";
  r.repo = "git@host:acme/p.git";
  r.project = "github.com/acme/p07";
  r.branch = "main";
  r.argv0 = "cargo";
  r.goal = "test";
  r.detail = "session=3 pid=99";
  r.connect_ms = 12;
  r.sync_ms = 0;
  // The largest 64-bit value, which a digit-by-digit overflow check must let through; one more is
  // tested as a failure further down.
  r.queue_ms = 18446744073709551615u;
  r.worker = "w07";
  r.wall_ms = 600000;
  r.exit = 255;
  r.tree = "abc";
  r.receipt = proto::jobs::Receipt::from_name("tool-missing");
  r.child_ms = 1;
  r.out_bytes = 2;
  r.err_bytes = 3;
  r.reason = "why";
  r.refused_by = "w01";
  r.placed_by = "sticky";
  r.admits = std::vector<std::string>{"w01", "w02"};
  r.admit_ms = 4;
  return r;
}

TEST(RunLine, WrittenLinesAndTheirSpellings) {
  RunRecord bare;
  bare.job_id = "j";
  bare.argv0 = "a";
  bare.worker = "w";
  // An empty list that is set differs from an unset one, so the scan has to keep the two apart
  // when it meets [].
  RunRecord empty_admits = full_record();
  empty_admits.admits = std::vector<std::string>{};
  // The scan is not tied to the exact text of run_line: it takes other key orders, JSON whitespace
  // between tokens and null for optional fields. The array form and a line with notes are valid
  // too, but are left to the general reader.
  const LineCase cases[] = {
      {"bare written line", run_line(bare), Scan::kTakes, true},
      {"full written line", run_line(full_record()), Scan::kTakes, true},
      {"empty admits", run_line(empty_admits), Scan::kTakes, true},
      {"spaces everywhere",
       " {\t\"schema\" : 1 ,\"ts\":\r\n5, \"job_id\" :\"j\", \"argv0\":\"a\" , \"worker\":\"w\","
       "\"wall_ms\":1 ,\"receipt\" : \"ok\", \"admits\" : [ \"x\" , \"y\" ] } \r\n",
       Scan::kTakes, true},
      {"keys in any order",
       R"({"receipt":"ok","wall_ms":1,"worker":"w","argv0":"a","job_id":"j","ts":5,"schema":1})",
       Scan::kTakes, true},
      {"nulls for optional fields",
       with(R"("receipt":"ok","repo":null,"exit":null,"admits":null,"admit_ms":null)"),
       Scan::kTakes, true},
      {"any receipt text", with(R"("receipt":"OK")"), Scan::kTakes, true},
      {"array form",
       R"([1,5,"j",null,null,null,"a",null,null,null,null,null,"w",1,null,null,"ok"])",
       Scan::kDeclines, true},
      {"notes", with(R"("receipt":"ok","notes":[{"code":"cooling","severity":"warn","key":"k",)"
                     R"("headline":"h"}])"),
       Scan::kDeclines, true},
  };
  for (const auto& c : cases) check_agreement(c);
}

TEST(RunLine, StringsAndEscapes) {
  const LineCase cases[] = {
      {"short escapes", with(R"("receipt":"ok","detail":"q\"b\\s\/b\bf\fn\nr\rt\t")"),
       Scan::kTakes, true},
      {"unicode escape", with(R"("receipt":"ok","detail":"\u0041\u00e9\ud83d\ude00")"),
       Scan::kDeclines, true},
      {"lone surrogate escape", with(R"("receipt":"ok","detail":"\ud83d")"), Scan::kDeclines,
       false},
      {"unknown escape", with(R"("receipt":"ok","detail":"\q")"), Scan::kDeclines, false},
      {"two- three- and four-byte UTF-8",
       with("\"receipt\":\"ok\",\"detail\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""),
       Scan::kTakes, true},
      {"DEL is a plain character", with("\"receipt\":\"ok\",\"detail\":\"\x7f\""), Scan::kTakes,
       true},
      {"raw control character", with("\"receipt\":\"ok\",\"detail\":\"a\tb\""), Scan::kDeclines,
       false},
      {"overlong encoding", with("\"receipt\":\"ok\",\"detail\":\"\xc0\x80\""), Scan::kDeclines,
       false},
      {"encoded surrogate", with("\"receipt\":\"ok\",\"detail\":\"\xed\xa0\x80\""),
       Scan::kDeclines, false},
      {"past U+10FFFF", with("\"receipt\":\"ok\",\"detail\":\"\xf4\x90\x80\x80\""),
       Scan::kDeclines, false},
      {"lone continuation byte", with("\"receipt\":\"ok\",\"detail\":\"\x80\""), Scan::kDeclines,
       false},
      {"cut sequence", with("\"receipt\":\"ok\",\"detail\":\"\xe2\x82\""), Scan::kDeclines, false},
      {"escaped key", with(R"("receipt":"ok","g\u006fal":"x")"), Scan::kDeclines, true},
      {"unterminated string", kHead + R"("receipt":"ok)", Scan::kDeclines, false},
  };
  for (const auto& c : cases) check_agreement(c);
}

TEST(RunLine, NumbersAtTheirLimits) {
  // Each field has its own width: 64 bits for child_ms, 32 for schema and 8 for exit. A value past
  // the width must be refused and not wrapped, or exit 256 would read as 0, a success. Numbers are
  // plain digits without sign, fraction or exponent, so 1.0 and 1e2 fail although they are whole,
  // and 01 fails because JSON allows no leading zero.
  const LineCase cases[] = {
      {"u64 max", with(R"("receipt":"ok","child_ms":18446744073709551615)"), Scan::kTakes, true},
      {"u64 max + 1", with(R"("receipt":"ok","child_ms":18446744073709551616)"), Scan::kDeclines,
       false},
      {"far past u64", with(R"("receipt":"ok","child_ms":99999999999999999999999)"),
       Scan::kDeclines, false},
      {"schema u32 max", R"({"schema":4294967295,"ts":5,"job_id":"j","argv0":"a","worker":"w",)"
                         R"("wall_ms":1,"receipt":"ok"})",
       Scan::kTakes, true},
      {"schema u32 max + 1", R"({"schema":4294967296,"ts":5,"job_id":"j","argv0":"a",)"
                             R"("worker":"w","wall_ms":1,"receipt":"ok"})",
       Scan::kDeclines, false},
      {"exit 255", with(R"("receipt":"ok","exit":255)"), Scan::kTakes, true},
      {"exit 256", with(R"("receipt":"ok","exit":256)"), Scan::kDeclines, false},
      {"zero", with(R"("receipt":"ok","exit":0)"), Scan::kTakes, true},
      {"leading zero", with(R"("receipt":"ok","exit":01)"), Scan::kDeclines, false},
      {"minus zero", with(R"("receipt":"ok","exit":-0)"), Scan::kDeclines, false},
      {"negative", with(R"("receipt":"ok","exit":-1)"), Scan::kDeclines, false},
      {"plus sign", with(R"("receipt":"ok","exit":+1)"), Scan::kDeclines, false},
      {"fraction", with(R"("receipt":"ok","exit":1.0)"), Scan::kDeclines, false},
      {"exponent", with(R"("receipt":"ok","exit":1e2)"), Scan::kDeclines, false},
      {"number run into a word", with(R"("receipt":"ok","exit":1x)"), Scan::kDeclines, false},
      {"text for a number", with(R"("receipt":"ok","exit":"1")"), Scan::kDeclines, false},
  };
  for (const auto& c : cases) check_agreement(c);
}

TEST(RunLine, KeysNullsAndShape) {
  // A repeated known key makes the line unreadable, even when both values agree, while an unknown
  // key may be repeated and is ignored. Null is refused for required fields and for notes. The
  // missing-receipt case drops the final comma of kHead, so that the absent key is the only thing
  // wrong with it. Text after the closing brace is refused, whether a stray letter or a second
  // object.
  const LineCase cases[] = {
      {"repeated key", with(R"("receipt":"ok","ts":5)"), Scan::kDeclines, false},
      {"repeated optional key", with(R"("receipt":"ok","goal":"a","goal":"b")"), Scan::kDeclines,
       false},
      {"unknown key kept out", with(R"("receipt":"ok","future":{"x":[1,2.5,true]})"),
       Scan::kDeclines, true},
      {"unknown key twice", with(R"("receipt":"ok","future":1,"future":2)"), Scan::kDeclines,
       true},
      {"missing receipt", kHead.substr(0, kHead.size() - 1) + "}", Scan::kDeclines, false},
      {"null for a required text", R"({"schema":1,"ts":5,"job_id":null,"argv0":"a","worker":"w",)"
                                   R"("wall_ms":1,"receipt":"ok"})",
       Scan::kDeclines, false},
      {"null for a required number", with(R"("receipt":"ok","wall_ms":null)"), Scan::kDeclines,
       false},
      {"null notes", with(R"("receipt":"ok","notes":null)"), Scan::kDeclines, false},
      {"null run into a word", with(R"("receipt":"ok","goal":nullx)"), Scan::kDeclines, false},
      {"number in admits", with(R"("receipt":"ok","admits":["a",1])"), Scan::kDeclines, false},
      {"open admits", with(R"("receipt":"ok","admits":["a",)"), Scan::kDeclines, false},
      {"trailing comma", with(R"("receipt":"ok",)"), Scan::kDeclines, false},
      {"text after the object", with(R"("receipt":"ok")") + "x", Scan::kDeclines, false},
      {"second object", with(R"("receipt":"ok")") + "{}", Scan::kDeclines, false},
      {"empty object", "{}", Scan::kDeclines, false},
      {"empty line", "", Scan::kDeclines, false},
      {"torn line", run_line(full_record()).substr(0, 60), Scan::kDeclines, false},
  };
  for (const auto& c : cases) check_agreement(c);
}

}  // namespace
}  // namespace merovane::core::incident
