/*
 * Checks the JSON that the coordinator sends to the app, in both directions, and the small command
 * that comes back. The writing tests fill UiFrame and its records and compare the text from
 * frame_json or to_json. The reading tests start from full_frame_line(), change one member through
 * frame_with(), and see whether read_ui_frame still takes the line. The two sides use different
 * types: the writer holds enums where the reader holds strings, so that a name unknown to the
 * reader survives.
 */
#include "proto/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/value.h"

namespace merovane::proto::ui {
namespace {

// Sets only what is known of a worker that has not reported yet. The fields left alone show up in
// the golden line as null or as an empty list, so a changed default in WorkerView breaks that
// test. Other tests take this as their base and overwrite fields.
WorkerView unseen_worker() {
  WorkerView w;
  w.id = "mini";
  w.link = LinkState::lost;
  w.enabled = true;
  w.host = "mini.local";
  w.down_reason = "connecting: no dial yet since the coordinator started";
  w.os = "linux";
  return w;
}

// Compares the whole text, so key order, nulls and empty lists all count: adding, renaming or
// moving a key in any of these records means changing the expected line too.
TEST(UiFrame, GoldenLine) {
  UiFrame frame;
  frame.seq = 1;
  frame.ts_ms = 1700000000000;
  frame.switch_view = SwitchView{"pause", "lunch", 1700000600};
  frame.workers.push_back(unseen_worker());
  frame.running.push_back(RunningView{"mini", "j1", "cargo", 1699999999000, std::nullopt, "running"});
  RunView run;
  run.ts = 1699999990;
  run.job_id = "j0";
  run.argv0 = "make";
  run.worker = "mini";
  run.wall_ms = 1234;
  run.receipt = jobs::Receipt::from_name("ok");
  frame.recent.push_back(run);
  // The detail holds a real line break, while the expected text is a raw string in which \n is a
  // backslash and a letter. The writer must therefore escape it.
  frame.latches.push_back(LatchView{"disk", error::MachineCode::disk_full, "Disk full",
                                    "line one\nline two", {"free space"}});
  frame.mirror_build = "0.3.10+f5b4d1b58";
  frame.fleet_reach = FleetReach::reachable;
  EXPECT_EQ(
      frame_json(frame),
      R"({"t":"snapshot","schema":1,"seq":1,"ts_ms":1700000000000,)"
      R"("switch":{"mode":"pause","reason":"lunch","until_ts":1700000600},)"
      R"("workers":[{"id":"mini","link":"lost","enabled":true,"claimable":null,"jobs_running":null,)"
      R"("slots":null,"reasons":[],"veto":null,"last_hb_age_ms":null,"fabric":[],"backoff_secs":null,)"
      R"("leased_by":null,"sticky_for":[],"host":"mini.local","version":null,"disk_free_kb":null,)"
      R"("disk_total_kb":null,"mem_free_b":null,"mem_total_b":null,"merovane_kb":null,"load1":null,)"
      R"("cpu_cores":null,"down_reason":"connecting: no dial yet since the coordinator started",)"
      R"("down_fault":null,"os":"linux","repos":[]}],)"
      R"("running":[{"worker":"mini","job_id":"j1","argv0":"cargo","started_at_ms":1699999999000,)"
      R"("repo":null,"state":"running"}],)"
      R"("recent":[{"ts":1699999990,"job_id":"j0","repo":null,"project":null,"branch":null,)"
      R"("argv0":"make","worker":"mini","wall_ms":1234,"exit":null,"receipt":"ok"}],)"
      R"("latches":[{"key":"disk","code":"disk_full","headline":"Disk full",)"
      R"("detail":"line one\nline two","actions":["free space"]}],)"
      R"("registry_error":null,"mirror_build":"0.3.10+f5b4d1b58","fleet_reach":"reachable",)"
      R"("fleet_follows_app":null})");
  // A frame has to stay on a single line whatever its texts contain.
  EXPECT_EQ(frame_json(frame).find('\n'), std::string::npos);
}

TEST(UiFrame, FreshWorkerWithFabricAndRepos) {
  WorkerView w = unseen_worker();
  w.link = LinkState::live;
  w.claimable = false;
  w.jobs_running = 1;
  w.slots = 4;
  w.reasons = {"worker-local switch is off"};
  // The veto repeats the first reason, but the two are separate fields and neither is derived from
  // the other here.
  w.veto = w.reasons[0];
  w.last_hb_age_ms = 900;
  w.fabric.push_back(fabric::FabricEntry{"db", 41000, fabric::FabricLinkState::unknown, 0, 0,
                                         std::nullopt, "air"});
  w.repos.push_back(repo::RepoLoad{"r", 1, 0, 5});
  w.down_fault = FaultClass::sshd;
  w.load1 = 2.0;
  std::string text = msgpack::to_json(w);
  // These checks match fragments with their neighbours, so they also fix the order of adjacent
  // keys. The closing comma keeps "slots":4 from matching a longer number such as 40.
  EXPECT_NE(text.find(R"("link":"live","enabled":true,"claimable":false,"jobs_running":1,"slots":4,)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("fabric":[{"name":"db","port":41000,"state":"unknown","last_ok_ms":0,)"
                      R"("rtt_us":0,"reason":null,"air":"air"}])"),
            std::string::npos);
  // A whole number keeps its fraction: 2.0 must not be shortened to 2.
  EXPECT_NE(text.find(R"("load1":2.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("down_fault":"sshd")"), std::string::npos);
  EXPECT_NE(text.find(R"("repos":[{"ident":"r","running":1,"queued":0,"since_ms":5}])"),
            std::string::npos);
  // The name for logs is capitalised and differs from the "sshd" of the JSON, so one cannot be
  // used in place of the other.
  EXPECT_EQ(log_name(FaultClass::sshd), "Sshd");
}

// Fixes how doubles are spelled. Whole values keep ".0", and the plain form gives way to an
// exponent between 1e-5 and 1e-6 at the small end and at 1e16 at the large end, where the exponent
// carries a plus sign. NaN and both infinities have no JSON number and become null.
TEST(UiFrame, LoadNumbers) {
  struct Case {
    double load;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},         {2.0, "2.0"},         {0.0, "0.0"},           {0.1, "0.1"},
      {1e-5, "0.00001"},    {1e-6, "1e-6"},       {1e16, "1e+16"},        {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"}, {-0.25, "-0.25"},      {-3.0, "-3.0"},
      {-1e20, "-1e+20"},    {123.456, "123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    WorkerView w;
    w.load1 = c.load;
    std::string text = msgpack::to_json(w);
    // The key in front and the comma behind enclose the number, so an expected "0.1" cannot match
    // the start of a longer number such as 0.12.
    std::string want = std::string("\"load1\":") + c.text + ",";
    EXPECT_NE(text.find(want), std::string::npos) << c.text << " in " << text;
  }
}

// Unset fields behave in two ways. repo, project, branch and exit are written as null, while goal,
// reason, detail and notes vanish from the object when they are unset or empty.
TEST(RunView, OmitsOnlyItsFourKeys) {
  RunView run;
  run.ts = 1;
  run.job_id = "j";
  run.argv0 = "a";
  run.worker = "w";
  run.receipt = jobs::Receipt::from_name("tool-missing");
  EXPECT_EQ(msgpack::to_json(run),
            R"({"ts":1,"job_id":"j","repo":null,"project":null,"branch":null,"argv0":"a",)"
            R"("worker":"w","wall_ms":0,"exit":null,"receipt":"tool-missing"})");
  run.repo = "r";
  // An exit of 0 is a set value and must appear as 0, not as the null of a run without an exit
  // code.
  run.exit = 0;
  run.goal = "ship";
  run.reason = "because";
  run.detail = "tab\there";
  // The omission rule of the run does not reach into its notes: an empty detail and an empty
  // actions list are still written.
  run.notes.push_back(jobs::Note{error::MachineCode::cooling, jobs::NoteSeverity::info, "k", "h",
                                 "", 1, {}});
  EXPECT_EQ(msgpack::to_json(run),
            R"({"ts":1,"job_id":"j","repo":"r","project":null,"branch":null,"argv0":"a",)"
            R"("worker":"w","wall_ms":0,"exit":0,"receipt":"tool-missing","goal":"ship",)"
            R"("reason":"because","detail":"tab\there","notes":[{"code":"cooling",)"
            R"("severity":"info","key":"k","headline":"h","detail":"","count":1,"actions":[]}]})");
}


/// A frame the coordinator writes with one of every record and every list filled.
std::string full_frame_line() {
  // Every optional field is given a value and every list an element, because frame_with() can only
  // change a member that is present. A new field in any of these records needs a value here before
  // the table of required and optional keys can cover it, above all one that is omitted when
  // empty.
  UiFrame frame;
  frame.seq = 2;
  frame.ts_ms = 1700000000000;
  frame.switch_view = SwitchView{"pause", "lunch", 1700000600};
  WorkerView w = unseen_worker();
  w.link = LinkState::live;
  w.claimable = true;
  w.jobs_running = 1;
  w.slots = 2;
  w.reasons = {"r"};
  w.veto = "v";
  w.last_hb_age_ms = 5;
  w.fabric.push_back(fabric::FabricEntry{"db", 41000, fabric::FabricLinkState::up, 7, 8, "slow",
                                         "air"});
  w.backoff_secs = 3;
  w.leased_by = "me";
  w.sticky_for = {"repo"};
  w.version = "0.3.10";
  w.disk_free_kb = w.disk_total_kb = w.mem_free_b = w.mem_total_b = w.merovane_kb = 9;
  w.load1 = 0.5;
  w.cpu_cores = 8;
  w.down_fault = FaultClass::away;
  w.repos.push_back(repo::RepoLoad{"r", 1, 0, 5});
  frame.workers.push_back(w);
  frame.running.push_back(RunningView{"mini", "j1", "cargo", 1699999999000, "r", "running"});
  RunView run;
  run.ts = 1699999990;
  run.job_id = "j0";
  run.repo = run.project = run.branch = "b";
  run.argv0 = "make";
  run.worker = "mini";
  run.exit = 2;
  // These three and the notes are left out of the line when unset, so without values here the
  // reading tests would find no such members.
  run.goal = run.reason = run.detail = "d";
  run.notes.push_back(jobs::Note{error::MachineCode::cooling, jobs::NoteSeverity::warn, "k", "h",
                                 "d", 2, {"a"}});
  frame.recent.push_back(run);
  frame.latches.push_back(LatchView{"disk", error::MachineCode::disk_full, "Disk full", "d",
                                    {"free space"}});
  frame.registry_error = "bad roster";
  frame.mirror_build = "0.3.10+f5b4d1b58";
  frame.fleet_reach = FleetReach::reachable;
  frame.fleet_follows_app = false;
  return frame_json(frame);
}

/// The object at `path` ("workers/0/fabric/0"; empty for the frame itself).
json::Value& object_at(json::Value& root, const std::string& path) {
  // Follows one step per round, from a slash to the next. "workers/0/fabric/0" gives "workers",
  // "0", "fabric" and "0". The result points into `root`, so it is valid only while that tree
  // lives and its lists are not resized. The path must name something that exists.
  json::Value* at = &root;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    // The last step has no slash after it, so it runs to the end of the path; `pos` then becomes
    // size + 1, which ends the loop.
    if (end == std::string::npos) end = path.size();
    std::string step = path.substr(pos, end - pos);
    // In an array the step is an index. Both stoul and at() throw on a bad one, which fails the
    // test instead of reading past the end.
    if (at->is_array()) {
      at = &at->items.at(std::stoul(step));
    } else {
      auto it = std::find_if(at->members.begin(), at->members.end(),
                             [&](const json::Member& m) { return m.key == step; });
      EXPECT_NE(it, at->members.end()) << path;
      at = &it->value;
    }
    pos = end + 1;
  }
  return *at;
}

/// The full frame with the member `key` of the object at `path` changed: left out, or given
/// `value`.
std::string frame_with(const std::string& path, const std::string& key,
                       const std::optional<json::Value>& value) {
  // The edit is made on the parsed tree and not on the text, so the result is valid JSON and
  // differs from the full frame in this one member.
  auto root = json::parse(full_frame_line());
  EXPECT_TRUE(root);
  auto& members = object_at(*root, path).members;
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const json::Member& m) { return m.key == key; });
  EXPECT_NE(it, members.end()) << path << " " << key;
  // No value means the key is removed. A JSON null is a value like others and has to be passed as
  // null_value(), which lets callers test a missing key and a null key apart.
  if (value) {
    it->value = *value;
  } else {
    members.erase(it);
  }
  std::string out;
  json::write_compact(out, *root);
  return out;
}

TEST(UiFrameReading, EveryKeyIsRequiredOrMayBeMissingAsTheAppReadsIt) {
  // The unchanged frame has to read first. Otherwise the checks below that expect a refusal could
  // pass for a reason unrelated to the changed key.
  ASSERT_TRUE(read_ui_frame(full_frame_line()));
  // Each record names an object by its path and sorts its keys by whether the reader can do
  // without them. Moving a key from one list to the other changes what older or newer writers may
  // send.
  struct Record {
    const char* path;
    std::vector<const char*> required;
    std::vector<const char*> optional;
  } records[] = {
      {"",
       {"schema", "seq", "ts_ms", "switch", "workers", "recent", "latches"},
       {"running", "registry_error", "mirror_build", "fleet_reach", "fleet_follows_app"}},
      {"switch", {"mode"}, {"reason", "until_ts"}},
      {"workers/0",
       {"id", "link", "enabled", "reasons"},
       {"claimable", "jobs_running", "slots", "veto", "last_hb_age_ms", "fabric", "backoff_secs",
        "leased_by", "sticky_for", "host", "version", "down_reason", "down_fault", "disk_free_kb",
        "disk_total_kb", "mem_free_b", "mem_total_b", "merovane_kb", "load1", "cpu_cores", "os",
        "repos"}},
      {"workers/0/fabric/0", {"name", "port", "state"}, {"last_ok_ms", "rtt_us", "reason", "air"}},
      {"workers/0/repos/0", {"ident", "running", "queued", "since_ms"}, {}},
      {"running/0", {"worker", "job_id", "argv0", "started_at_ms"}, {"repo", "state"}},
      {"recent/0",
       {"ts", "job_id", "argv0", "worker", "wall_ms", "receipt"},
       {"repo", "project", "branch", "exit", "goal", "reason", "detail", "notes"}},
      {"recent/0/notes/0", {"code", "severity", "key", "headline"}, {"detail", "count", "actions"}},
      {"latches/0", {"key", "code", "headline", "detail"}, {"actions"}},
  };
  for (const auto& r : records) {
    // The flag picks the list and also gives the expected outcome: a frame lacking a required key
    // is refused, and one lacking an optional key is still read.
    for (bool required : {true, false}) {
      for (const char* key : required ? r.required : r.optional) {
        const std::string where = std::string(r.path) + " " + key;
        EXPECT_EQ(read_ui_frame(frame_with(r.path, key, std::nullopt)).has_value(), !required)
            << where << " left out";
        // Null counts the same as a missing key: fine for optional keys, refused for required
        // ones.
        EXPECT_EQ(read_ui_frame(frame_with(r.path, key, json::Value::null_value())).has_value(),
                  !required)
            << where << " null";
        // Present, every key must still hold its type: an object is none of them.
        if (std::string_view(key) != "air") {
          // The exception is "air", which the coordinator writes but the reader's FabricEntryView
          // does not hold, so its type goes unchecked. For the other optional keys, being optional
          // does not excuse a wrong type.
          EXPECT_FALSE(read_ui_frame(frame_with(r.path, key, json::Value::object({}))))
              << where << " an object";
        }
      }
    }
  }
}

// The reader takes these names as plain strings, so a coordinator that sends a state or code added
// later does not make the whole frame unreadable. Turning one of these fields into a closed enum
// would break that.
TEST(UiFrameReading, NamesThisBuildDoesNotKnowAreKeptAsTheyCame) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"workers/0", "link"},         {"workers/0", "down_fault"}, {"", "fleet_reach"},
      {"workers/0/fabric/0", "state"}, {"recent/0", "receipt"},   {"recent/0/notes/0", "code"},
      {"recent/0/notes/0", "severity"}, {"latches/0", "code"},    {"running/0", "state"},
      {"switch", "mode"},
  };
  for (const auto& c : cases) {
    auto frame = read_ui_frame(frame_with(c.path, c.key, json::Value::string("newer-name")));
    ASSERT_TRUE(frame) << c.path << " " << c.key;
    // Only the set of names is open, not the type: a number in the same place still makes the read
    // fail.
    EXPECT_TRUE(read_ui_frame(frame_with(c.path, c.key, json::Value::number(1))) == std::nullopt)
        << c.path << " " << c.key << " as a number";
  }
  // The loop shows that the frame is accepted; this shows that the unknown text arrives unchanged
  // and is not replaced by a default.
  auto frame = read_ui_frame(frame_with("workers/0", "link", json::Value::string("newer-name")));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->workers[0].link, "newer-name");
}

// Enums set in full_frame_line() come back as their JSON names, for instance LinkState::live as
// "live" and FaultClass::away as "away".
TEST(UiFrameReading, WhatTheCoordinatorWritesComesBackFieldForField) {
  auto frame = read_ui_frame(full_frame_line());
  ASSERT_TRUE(frame);
  // full_frame_line() never sets the schema, so this also shows that a frame carries the current
  // one by default.
  EXPECT_EQ(frame->schema, kSchema);
  EXPECT_EQ(frame->switch_view, (SwitchView{"pause", "lunch", 1700000600}));
  const auto& w = frame->workers.at(0);
  EXPECT_EQ(w.link, "live");
  EXPECT_EQ(w.down_fault, "away");
  EXPECT_EQ(w.load1, 0.5);
  // Lists that may be missing are optional on the reading side, so a missing list differs from an
  // empty one. The assertion has to come before the dereference.
  ASSERT_TRUE(w.fabric);
  EXPECT_EQ(w.fabric->at(0), (FabricEntryView{"db", 41000, "up", 7, 8, "slow"}));
  EXPECT_EQ(w.repos, (std::vector<repo::RepoLoad>{{"r", 1, 0, 5}}));
  EXPECT_EQ(w.sticky_for, std::vector<std::string>{"repo"});
  ASSERT_TRUE(frame->running);
  EXPECT_EQ(frame->running->at(0).repo, "r");
  EXPECT_EQ(frame->running->at(0).state, "running");
  const auto& run = frame->recent.at(0);
  EXPECT_EQ(run.receipt, "ok");
  EXPECT_EQ(run.exit, 2);
  ASSERT_TRUE(run.notes);
  const NoteView& note = run.notes->at(0);
  EXPECT_EQ(note.code, "cooling");
  EXPECT_EQ(note.severity, "warn");
  EXPECT_EQ(note.count, 2u);
  EXPECT_EQ(note.actions, std::vector<std::string>{"a"});
  EXPECT_EQ(frame->latches.at(0).code, "disk_full");
  EXPECT_EQ(frame->fleet_reach, "reachable");
  EXPECT_EQ(frame->fleet_follows_app, false);
  EXPECT_EQ(frame->registry_error, "bad roster");
}

// A command may be an object with its tag under "t", in any key order, or an array with the tag
// first. Unknown keys and surrounding whitespace are ignored, while a repeated key is an error
// even when both values agree. The lengths in array errors count what follows the tag: ["focus"]
// has length 0 and ["focus",true,1] has length 2.
TEST(UiCmd, Reading) {
  struct Case {
    const char* line;
    const char* outcome;  // "on", "off" or the error
  } cases[] = {
      {R"({"t":"focus","on":true})", "on"},
      {R"({"on":false,"t":"focus"})", "off"},
      {" \t{\"t\":\"focus\",\"on\":true,\"x\":[1,{}]}\r\n", "on"},
      {R"(["focus",false])", "off"},
      {R"({"t":"focus","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"t":"focus"})", "missing field `on`"},
      {R"({"on":true})", "missing field `t`"},
      {R"({"t":"focus","t":"focus","on":true})", "duplicate field `t`"},
      {R"({"t":"focus","on":true,"on":false})", "duplicate field `on`"},
      {R"({"t":"blur","on":true})", "unknown variant `blur`, expected `focus`"},
      {R"({"t":0,"on":true})", "invalid type: integer `0`, expected variant identifier"},
      {R"([])", "missing field `t`"},
      {R"(["focus"])", "invalid length 0, expected struct variant UiCmd::Focus with 1 element"},
      {R"(["focus",true,1])", "invalid length 2, expected 1 element in sequence"},
      {R"("focus")", "invalid type: string \"focus\", expected internally tagged enum UiCmd"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum UiCmd"},
  };
  for (const auto& c : cases) {
    auto got = read_ui_cmd(c.line);
    // Folds success and failure into one string so that a single column of the table can hold
    // either.
    std::string outcome = got ? (got->on ? "on" : "off") : got.error();
    EXPECT_EQ(outcome, c.outcome) << c.line;
  }
  // Empty input and text after the object must be refused, but the wording of these errors is left
  // open.
  EXPECT_FALSE(read_ui_cmd(""));
  EXPECT_FALSE(read_ui_cmd(R"({"t":"focus","on":true} x)"));
  EXPECT_EQ(ui_cmd_json(UiCmd{UiCmd::Kind::focus, false}), R"({"t":"focus","on":false})");
}

}  // namespace
}  // namespace merovane::proto::ui
