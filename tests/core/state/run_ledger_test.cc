/*
 * Checks the run ledger from the text of a single line up to several processes appending at once.
 * Records built by a small helper go through run_line or append_run into files of the fixture's
 * home, and come back through parse_run, read_runs or read_runs_since. Most reading tests compare
 * job ids alone, which shows both the choice of records and their order. The older generation sits
 * in jobs.jsonl.1 and the current one in jobs.jsonl, and readers give the older file's records
 * first. A line that cannot be read costs only itself.
 */
#include "core/state/run_ledger.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/state/ledger_file.h"
#include "tests/core/state/state_test_util.h"

namespace merovane::core::incident {
namespace {

using proto::jobs::Note;
using proto::jobs::NoteSeverity;
using proto::jobs::Receipt;
using RunLedger = testing::HomeFixture;

// Sets only the fields a line cannot do without; the rest keep their defaults, which the exact
// text below shows as schema 1 and receipt "ok".
RunRecord run(std::string job, std::uint64_t ts) {
  RunRecord r;
  r.ts = ts;
  r.job_id = std::move(job);
  r.argv0 = "cargo";
  r.worker = "w1";
  r.wall_ms = 12;
  return r;
}

// Reduces records to their ids in the order given, so one comparison covers selection and order
// together.
std::vector<std::string> jobs(const std::vector<RunRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.job_id);
  return out;
}

TEST_F(RunLedger, ExactLines) {
  RunRecord bare = run("j1", 100);
  // Unset fields fall into two groups. Some, such as repo, exit and reason, are written as null;
  // others, such as goal, connect_ms, notes and admits, are left out of the line altogether.
  EXPECT_EQ(run_line(bare),
            R"({"schema":1,"ts":100,"job_id":"j1","repo":null,"project":null,"branch":null,)"
            R"("argv0":"cargo","worker":"w1","wall_ms":12,"exit":null,"tree":null,)"
            R"("receipt":"ok","child_ms":null,"out_bytes":null,"err_bytes":null,"reason":null})"
            "\n");

  RunRecord full = bare;
  full.repo = "r";
  full.project = "p";
  full.branch = "b";
  full.goal = "test";
  full.detail = "d";
  full.connect_ms = 1;
  full.sync_ms = 2;
  full.queue_ms = 3;
  full.exit = 255;
  full.tree = "t";
  full.receipt = Receipt::from_name("tool-missing");
  full.child_ms = 4;
  full.out_bytes = 5;
  full.err_bytes = 6;
  full.notes = {Note{proto::error::MachineCode::cooling, NoteSeverity::warn, "k", "h", "", 0, {"a"}}};
  full.reason = "why";
  full.refused_by = "x";
  full.placed_by = "local";
  // A list that is set but empty is written as [], unlike an unset one, which leaves no key at
  // all.
  full.admits = std::vector<std::string>{};
  full.admit_ms = 7;
  EXPECT_EQ(run_line(full),
            R"({"schema":1,"ts":100,"job_id":"j1","repo":"r","project":"p","branch":"b",)"
            R"("argv0":"cargo","goal":"test","detail":"d","connect_ms":1,"sync_ms":2,"queue_ms":3,)"
            R"("worker":"w1","wall_ms":12,"exit":255,"tree":"t","receipt":"tool-missing",)"
            R"("child_ms":4,"out_bytes":5,"err_bytes":6,)"
            R"("notes":[{"code":"cooling","severity":"warn","key":"k","headline":"h","detail":"",)"
            R"("count":0,"actions":["a"]}],"reason":"why","refused_by":"x","placed_by":"local",)"
            R"("admits":[],"admit_ms":7})"
            "\n");
  // Both shapes must survive writing and reading unchanged, so null and absent fields have to come
  // back as unset.
  for (const RunRecord& r : {bare, full}) {
    auto back = parse_run(run_line(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, r);
  }
  full.admits.reset();
  EXPECT_EQ(run_line(full).find("admits"), std::string::npos);
}

TEST_F(RunLedger, LineReadingRules) {
  // Left open after a comma, so that each case supplies the remaining required keys: worker,
  // wall_ms and receipt.
  const std::string head = R"({"schema":1,"ts":5,"job_id":"j","argv0":"a",)";
  struct Case {
    const char* name;
    std::string line;
    bool reads;
  };
  // Null is accepted for exit but not for notes or worker, and exit must fit 0 to 255. A single
  // bad note rejects the whole record. Notes may also be written as arrays; the last case has
  // eight elements where a note has seven fields.
  const Case cases[] = {
      {"minimal", head + R"("worker":"w","wall_ms":1,"receipt":"ok"})", true},
      {"no receipt", head + R"("worker":"w","wall_ms":1})", false},
      {"no worker", head + R"("wall_ms":1,"receipt":"ok"})", false},
      {"no wall_ms", head + R"("worker":"w","receipt":"ok"})", false},
      {"exit 256", head + R"("worker":"w","wall_ms":1,"receipt":"ok","exit":256})", false},
      {"exit -1", head + R"("worker":"w","wall_ms":1,"receipt":"ok","exit":-1})", false},
      {"exit null", head + R"("worker":"w","wall_ms":1,"receipt":"ok","exit":null})", true},
      {"null notes", head + R"("worker":"w","wall_ms":1,"receipt":"ok","notes":null})", false},
      {"null worker", head + R"("worker":null,"wall_ms":1,"receipt":"ok"})", false},
      {"receipt a number", head + R"("worker":"w","wall_ms":1,"receipt":1})", false},
      {"repeated key", head + R"("worker":"w","wall_ms":1,"receipt":"ok","ts":5})", false},
      {"bad note", head + R"("worker":"w","wall_ms":1,"receipt":"ok","notes":[{"code":"x"}]})",
       false},
      {"bad severity",
       head + R"("worker":"w","wall_ms":1,"receipt":"ok","notes":[["x","loud","k","h"]]})", false},
      {"note too long",
       head + R"("worker":"w","wall_ms":1,"receipt":"ok","notes":[["x","info","k","h","",1,[],0]]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_run(c.line).has_value(), c.reads) << c.name;

  // Input that is unusual but readable: a receipt in other letter case, an unknown key, a note as
  // a four-element array with its severity as an object, and a note with its keys in another order
  // plus an extra one.
  auto odd = parse_run(head + R"("worker":"w","wall_ms":1,"receipt":"OK","future":{"x":1},)" +
                       R"("notes":[["nope",{"warn":null},"k","h"],)" +
                       R"({"headline":"h2","key":"k2","severity":"info","code":"cooling","z":0}]})");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->receipt.name(), "OK");
  ASSERT_EQ(odd->notes.size(), 2u);
  // An unknown code does not reject the note but becomes unrecognised, and the fields missing from
  // the short array take defaults: no detail, a count of 1 and no actions.
  EXPECT_EQ(odd->notes[0], (Note{proto::error::MachineCode::unrecognised, NoteSeverity::warn, "k",
                                 "h", "", 1, {}}));
  EXPECT_EQ(odd->notes[1].code, proto::error::MachineCode::cooling);
  EXPECT_EQ(odd->notes[1].count, 1u);
  // The receipt text is kept as it was read, so writing the record again does not turn "OK" into
  // "ok".
  EXPECT_NE(run_line(*odd).find(R"("receipt":"OK")"), std::string::npos);
}

TEST_F(RunLedger, RecordsAppendedAfterATornTailAllReadBack) {
  const std::string torn = run_line(run("torn", 1));
  // The file ends in half a line with no newline. If r1 were simply added there, it would join the
  // torn half and be lost with it, so the append has to start a new line first.
  put("jobs.jsonl", run_line(run("r0", 1)) + torn.substr(0, torn.size() / 2));
  append_run(paths_, run("r1", 2));
  append_run(paths_, run("r2", 3));
  EXPECT_EQ(jobs(read_runs(paths_, 10)), (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST_F(RunLedger, ReadRunsTakesTheNewestAcrossBothFiles) {
  EXPECT_TRUE(read_runs(paths_, 0).empty());
  EXPECT_TRUE(read_runs(paths_, 5).empty());
  put("jobs.jsonl.1", run_line(run("o1", 1)) + run_line(run("o2", 2)) + run_line(run("o3", 3)));
  // The unreadable and blank lines must not use up the requested number: asking for 2 has to give
  // c1 and c2 although other lines stand around them. Newest means last in the file, not highest
  // ts, since c2 has ts 4 and c1 has ts 9.
  put("jobs.jsonl", run_line(run("c1", 9)) + "garbage\n" + run_line(run("c2", 4)) + "\n{}\n");
  EXPECT_TRUE(read_runs(paths_, 0).empty());
  EXPECT_EQ(jobs(read_runs(paths_, 1)), std::vector<std::string>{"c2"});
  EXPECT_EQ(jobs(read_runs(paths_, 2)), (std::vector<std::string>{"c1", "c2"}));
  // The current file yields two records, so the other two come from the end of the older file.
  EXPECT_EQ(jobs(read_runs(paths_, 4)), (std::vector<std::string>{"o2", "o3", "c1", "c2"}));
  EXPECT_EQ(jobs(read_runs(paths_, 100)),
            (std::vector<std::string>{"o1", "o2", "o3", "c1", "c2"}));
  // A missing current file does not hide the older one.
  std::filesystem::remove(file("jobs.jsonl"));
  EXPECT_EQ(jobs(read_runs(paths_, 1)), std::vector<std::string>{"o3"});
}

TEST_F(RunLedger, ReadRunsSinceDoesNotStopAtAnOlderLine) {
  put("jobs.jsonl.1", run_line(run("o1", 5)) + run_line(run("o2", 50)));
  // Appended out of time order: an older record stands between newer ones.
  std::string spaced = R"({"schema": 1, "ts": 70, "job_id": "c4", "argv0": "a", "worker": "w",)"
                       R"( "wall_ms": 1, "receipt": "ok"})";
  // The spaces after the colons in c4 are valid JSON that run_line does not write, so a quick look
  // at ts must not depend on the written spelling.
  put("jobs.jsonl", run_line(run("c1", 40)) + run_line(run("c2", 10)) + run_line(run("c3", 30)) +
                        spaced + "\n");
  EXPECT_EQ(jobs(read_runs_since(paths_, 30)),
            (std::vector<std::string>{"o2", "c1", "c3", "c4"}));  // ts == since is kept
  EXPECT_EQ(jobs(read_runs_since(paths_, 0)),
            (std::vector<std::string>{"o1", "o2", "c1", "c2", "c3", "c4"}));
  EXPECT_TRUE(read_runs_since(paths_, 71).empty());
  // A line whose leading ts is old but which repeats its ts key stays unreadable either way.
  put("jobs.jsonl", R"({"schema":1,"ts":1,"job_id":"x","argv0":"a","worker":"w","wall_ms":1,)"
                    R"("receipt":"ok","ts":99})"
                    "\n");
  // The two records are o1 and o2 of the older file; the line with two ts keys adds none. With 50
  // as the bound its second ts of 99 must not let it in either.
  EXPECT_TRUE(read_runs_since(paths_, 0).size() == 2);
  EXPECT_EQ(jobs(read_runs_since(paths_, 50)), std::vector<std::string>{"o2"});
}

TEST_F(RunLedger, TornLastLineCrlfAndBadBytesHideOnlyTheirLine) {
  std::string text = run_line(run("a", 1));
  // Puts a carriage return before the final newline, giving a line that ends in CRLF.
  text.insert(text.size() - 1, "\r");
  std::string bad = run_line(run("bad", 2));
  // The byte 0xff cannot occur in UTF-8, so this line is complete but unreadable.
  bad.replace(bad.find("cargo"), 5, "carg\xff");
  text += bad;
  text += run_line(run("b", 3));
  text.insert(text.size() - 1, "\r");
  std::string torn = run_line(run("torn", 4));
  text += torn.substr(0, 30);
  put("jobs.jsonl", text);
  EXPECT_EQ(jobs(read_runs(paths_, 10)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(jobs(read_runs_since(paths_, 0)), (std::vector<std::string>{"a", "b"}));

  // Once the torn line is ended, the next append reads normally.
  put("jobs.jsonl", text + "\n");
  append_run(paths_, run("c", 5));
  EXPECT_EQ(jobs(read_runs(paths_, 10)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RunLedger, RotationAtTheLimitAndOneBytePast) {
  std::string full, last;
  // Stops less than 400 bytes below the limit. One line is shorter than that, so the size cannot
  // pass the limit and the unsigned subtraction below cannot wrap. The last id is kept for the
  // final check.
  for (int n = 0; full.size() < kRunLimit - 400; ++n) {
    last = fmt::format("f{:07}", n);
    full += run_line(run(last, 1));
  }
  // Spaces and one newline bring the file to exactly kRunLimit; the blank line they form is no
  // record.
  full.append(kRunLimit - full.size() - 1, ' ');
  full += "\n";
  ASSERT_EQ(full.size(), kRunLimit);
  put("jobs.jsonl", full);
  // A file exactly at the limit is not yet due, so this append goes into it and takes it past the
  // limit.
  append_run(paths_, run("at", 2));
  EXPECT_FALSE(std::filesystem::exists(file("jobs.jsonl.1")));
  EXPECT_EQ(get("jobs.jsonl").size(), kRunLimit + run_line(run("at", 2)).size());

  // One more newline makes kRunLimit + 1 bytes, so the next append rotates first and the new file
  // starts with that record alone.
  put("jobs.jsonl", full + "\n");
  append_run(paths_, run("past", 3));
  EXPECT_EQ(get("jobs.jsonl.1").size(), kRunLimit + 1);
  EXPECT_EQ(get("jobs.jsonl"), run_line(run("past", 3)));
  EXPECT_EQ(jobs(read_runs(paths_, 2)), (std::vector<std::string>{last, "past"}));
}

// Appends args[1] runs of its own (its index is args[2]).
MEROVANE_CHILD_BODY(run_appender) {
  const auto home = testing::home_paths(args.at(0));
  const int lines = std::stoi(args.at(1));
  const int p = std::stoi(args.at(2));
  for (int i = 0; i < lines; ++i) {
    RunRecord r = run(fmt::format("p{}-{}", p, i), 100);
    // Lengths run from 20 to 319, for example 285 for i = 5 and 38 for i = 6. The letter depends
    // on the process, so bytes of two writers mixed in one line would show.
    r.detail = std::string(static_cast<std::size_t>(20 + (i * 53) % 300), static_cast<char>('a' + p));
    append_run(home, r);
  }
  return 0;
}

TEST_F(RunLedger, ConcurrentAppendsAcrossARotation) {
  std::string fill;
  int n = 0;
  while (fill.size() < kRunLimit - 30000) fill += run_line(run(fmt::format("fill{}", n++), 1));
  put("jobs.jsonl", fill);
  const int kProcesses = 6, kLines = 200;
  int ok = testing::run_children(kProcesses, "run_appender",
                                 {paths_.home.string(), std::to_string(kLines)});
  // The fill ends at most 30000 bytes below the limit, and 1200 records of over 200 bytes each are
  // certain to cross it.
  ASSERT_EQ(ok, kProcesses);
  ASSERT_TRUE(std::filesystem::exists(file("jobs.jsonl.1")));
  std::size_t lines = 0;
  std::set<std::string> seen;
  for (const char* name : {"jobs.jsonl.1", "jobs.jsonl"}) {
    const std::string text = get(name);
    for (std::string_view line : ledger::split_lines(text)) {
      ++lines;
      auto r = parse_run(line);
      ASSERT_TRUE(r) << "torn line in " << name << ": " << line << " -- " << r.error();
      // Only the children write ts 100; the fill uses 1. A failed insert means that one record was
      // written twice.
      if (r->ts == 100) {
        EXPECT_TRUE(seen.insert(r->job_id).second);
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kLines));
  // Counting the n fill lines too shows that rotation dropped none. This needs a single rotation,
  // as a second would replace the older file.
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses * kLines + n));
  EXPECT_EQ(read_runs_since(paths_, 100).size(), static_cast<std::size_t>(kProcesses * kLines));
}

}  // namespace
}  // namespace merovane::core::incident
