/*
 * Pins the JSON contract between the coordinator, which writes snapshot frames, and the menu bar,
 * which reads them into its own view types. A hand-written frame is copied, edited and passed to
 * read_ui_frame, which gives an empty optional when the text does not fit. The coordinator's own
 * types are also filled in, written by frame_json and read back, so that the two sides are held to
 * each other. Key spelling, list identities and equality are checked on their own.
 */
#include "menubar/ui_contract.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/ui.h"

namespace merovane::menubar {
namespace {

using nlohmann::json;

/// A frame that decodes: every required key, one worker, one run, one latch.
json base_frame() {
  // load1 is written as an integer though the view holds a fraction, and running, sticky_for and
  // mirror_build are left out, yet the frame decodes. It has to stay valid: otherwise the rows
  // below that expect a failure would pass whatever their edit does.
  return json::parse(R"({
    "t": "snapshot", "schema": 1, "seq": 7, "ts_ms": 1765000000000,
    "switch": {"mode": "on", "reason": null, "until_ts": null},
    "workers": [{"id": "w1", "link": "live", "enabled": true, "reasons": [],
                 "fabric": [{"name": "pg", "port": 5432, "state": "ok", "air": "a1"}],
                 "repos": [{"ident": "r", "running": 1, "queued": 0, "since_ms": 5}],
                 "load1": 2}],
    "recent": [{"ts": 10, "job_id": "j1", "argv0": "make", "worker": "w1", "wall_ms": 3,
                "exit": 0, "receipt": "ok",
                "notes": [{"code": "c", "severity": "warn", "key": "k", "headline": "h",
                           "count": 2}]}],
    "latches": [{"key": "l1", "code": "x", "headline": "h", "detail": "d"}]
  })");
}

// Underscores at either end are kept, runs of them inside are dropped, the first word goes to
// lower case and later words get a capital: "_ts_ms_" becomes "_tsMs_" and "a__b" becomes "aB". A
// key without an inner underscore comes back as it stands, so "tsMs" keeps its capital.
TEST(UiContractTest, KeyConversion) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ts_ms", "tsMs"},           {"last_hb_age_ms", "lastHbAgeMs"}, {"mem_free_b", "memFreeB"},
      {"TS_MS", "tsMs"},           {"load1", "load1"},                {"argv0", "argv0"},
      {"tsMs", "tsMs"},            {"ts", "ts"},                      {"_ts_ms_", "_tsMs_"},
      {"a__b", "aB"},              {"_private", "_private"},          {"trailing_", "trailing_"},
      {"___", "___"},              {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::ui::convert_key(c.in), c.out) << c.in;
}

TEST(UiContractTest, LinesThatDecodeOrNot) {
  // Each row edits a valid frame, so a row marked false fails for its edit alone. The number rows
  // step outside what a field can hold: exit codes run from 0 to 255, so 256 and -1 are refused,
  // and 4294967296 is one more than a u32 takes. A whole number written 7.0 still counts as an
  // integer, 1.5 does not.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool decodes;
  } cases[] = {
      {"the base frame", [](json&) {}, true},
      {"tag focus", [](json& f) { f["t"] = "focus"; }, false},
      {"no tag", [](json& f) { f.erase("t"); }, false},
      {"tag not a string", [](json& f) { f["t"] = 1; }, false},
      {"no running", [](json& f) { f.erase("running"); }, true},
      {"no recent", [](json& f) { f.erase("recent"); }, false},
      {"no latches", [](json& f) { f.erase("latches"); }, false},
      {"worker without reasons", [](json& f) { f["workers"][0].erase("reasons"); }, false},
      {"worker without fabric, repos, sticky_for",
       [](json& f) {
         f["workers"][0].erase("fabric");
         f["workers"][0].erase("repos");
       },
       true},
      {"exit 256", [](json& f) { f["recent"][0]["exit"] = 256; }, false},
      {"exit -1", [](json& f) { f["recent"][0]["exit"] = -1; }, false},
      {"port 70000", [](json& f) { f["workers"][0]["fabric"][0]["port"] = 70000; }, false},
      {"note count -3", [](json& f) { f["recent"][0]["notes"][0]["count"] = -3; }, false},
      {"fraction in an integer", [](json& f) { f["seq"] = 1.5; }, false},
      {"whole number written 7.0", [](json& f) { f["seq"] = 7.0; }, true},
      {"u32 past its width", [](json& f) { f["schema"] = 4294967296ULL; }, false},
      {"camelCase keys",
       [](json& f) {
         // The old key must go once its value is copied: with both spellings in the frame, the row
         // could pass on the snake_case one alone.
         f["tsMs"] = f["ts_ms"];
         f.erase("ts_ms");
         f["recent"][0]["jobId"] = "j1";
         f["recent"][0].erase("job_id");
       },
       true},
      {"upper-case snake key",
       [](json& f) {
         f["TS_MS"] = f["ts_ms"];
         f.erase("ts_ms");
       },
       true},
      {"unknown keys", [](json& f) { f["something_new"] = {1, 2}; }, true},
      {"null optional", [](json& f) { f["mirror_build"] = nullptr; }, true},
      {"null required", [](json& f) { f["seq"] = nullptr; }, false},
      {"schema 2 decodes", [](json& f) { f["schema"] = 2; }, true},
      {"wrong type", [](json& f) { f["workers"][0]["enabled"] = "yes"; }, false},
      {"one bad latch", [](json& f) { f["latches"].push_back({{"key", "l2"}}); }, false},
      {"mode missing", [](json& f) { f["switch"].erase("mode"); }, false},
  };
  for (const auto& c : cases) {
    // A new copy for each row, since change works in place and a leftover edit would spoil the
    // rows after it.
    json f = base_frame();
    c.change(f);
    EXPECT_EQ(proto::ui::read_ui_frame(f.dump()).has_value(), c.decodes) << c.what;
  }
  EXPECT_FALSE(proto::ui::read_ui_frame("").has_value());
  EXPECT_FALSE(proto::ui::read_ui_frame("[1]").has_value());
  EXPECT_FALSE(proto::ui::read_ui_frame("{\"t\":\"snapshot\"").has_value());
  // A carriage return is white space in JSON, so a line that ends in CR LF and is split at the LF
  // still decodes.
  EXPECT_TRUE(proto::ui::read_ui_frame(base_frame().dump() + "\r").has_value());
}

TEST(UiContractTest, DecodedValues) {
  json f = base_frame();
  // An unexpected schema does not stop the decoding; the number is passed on, so a caller can tell
  // another version from a broken frame.
  f["schema"] = 2;
  f["switch"]["reason"] = "menubar";
  f["mirror_build"] = "0.3.10+abc";
  auto s = proto::ui::read_ui_frame(f.dump());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->schema, 2u);
  EXPECT_EQ(s->seq, 7u);
  EXPECT_EQ(s->switch_view.reason, "menubar");
  EXPECT_FALSE(s->running.has_value());
  ASSERT_EQ(s->workers.size(), 1u);
  EXPECT_EQ(s->workers[0].load1, 2.0);
  EXPECT_FALSE(s->workers[0].sticky_for.has_value());
  ASSERT_TRUE(s->workers[0].fabric);
  EXPECT_EQ((*s->workers[0].fabric)[0].port, 5432);
  EXPECT_EQ(s->recent[0].exit, 0);
  EXPECT_EQ((*s->recent[0].notes)[0].count, 2u);
  EXPECT_EQ(s->mirror_build, "0.3.10+abc");
}

TEST(UiContractTest, IdentitiesAndEquality) {
  RunView a, b;
  a.job_id = b.job_id = "j";
  a.worker = b.worker = "w";
  a.ts = 1;
  b.ts = 2;
  // The time is part of the identity, so two runs of one job on one worker stay apart: here
  // "j|w|1" and "j|w|2".
  EXPECT_EQ(list_id(a), "j|w|1");
  EXPECT_NE(list_id(a), list_id(b));
  WorkerView x, y;
  x.id = y.id = "w";
  x.load1 = 1.0;
  y.load1 = 1.5;
  EXPECT_NE(x, y);
  y.load1 = 1.0;
  EXPECT_EQ(x, y);
  // Equal views must hash alike, or a hashed container would miss an entry it holds.
  EXPECT_EQ(hash_value(x), hash_value(y));
}

TEST(UiContractTest, EveryFrameTheCoordinatorWritesDecodesWhole) {
  proto::ui::UiFrame frame;
  frame.seq = 3;
  frame.ts_ms = 1765000000000;
  frame.switch_view.mode = "pause";
  frame.switch_view.reason = "lunch";
  frame.switch_view.until_ts = 1765003600;
  proto::ui::WorkerView w;
  w.id = "mini";
  // The writer holds this as an enum, the reader as text: LinkState::lost must arrive as "lost"
  // below. down_fault and fleet_reach go the same way.
  w.link = proto::ui::LinkState::lost;
  w.enabled = true;
  w.claimable = false;
  w.jobs_running = 2;
  w.slots = 4;
  w.reasons = {"thermal"};
  w.veto = "";
  w.last_hb_age_ms = 120000;
  proto::fabric::FabricEntry fe;
  fe.name = "pg";
  fe.port = 65535;
  fe.reason = "refused";
  fe.air = "air";
  w.fabric = {fe};
  w.backoff_secs = 0;
  w.leased_by = "me";
  w.sticky_for = {"repo"};
  w.host = "user@10.0.0.2:22";
  w.version = "0.3.10";
  w.disk_free_kb = 1;
  w.disk_total_kb = 2;
  w.mem_free_b = 3;
  w.mem_total_b = 4;
  w.merovane_kb = 5;
  w.load1 = 0.25;
  w.cpu_cores = 8;
  w.down_reason = "peer closed";
  w.down_fault = proto::ui::FaultClass::daemon;
  w.os = "linux";
  w.repos = {proto::repo::RepoLoad{"r", 1, 2, 3}};
  // The second worker keeps its defaults, so the writer has to put out the keys the reader
  // requires even where nothing was set.
  frame.workers = {w, proto::ui::WorkerView{}};
  proto::ui::RunningView r;
  r.worker = "mini";
  r.job_id = "j";
  r.argv0 = "cargo";
  r.state = "running";
  frame.running = {r};
  proto::ui::RunView run;
  run.ts = 9;
  run.job_id = "j";
  run.argv0 = "cargo";
  run.worker = "mini";
  run.exit = 255;
  run.goal = "g";
  proto::jobs::Note note;
  note.key = "k";
  note.headline = "h";
  note.actions = {"a"};
  run.notes = {note};
  frame.recent = {run, proto::ui::RunView{}};
  proto::ui::LatchView latch;
  latch.key = "daemon:mini";
  latch.headline = "h";
  latch.actions = {"fix"};
  frame.latches = {latch};
  frame.registry_error = "bad roster";
  frame.mirror_build = "0.3.10+abc";
  frame.fleet_reach = proto::ui::FleetReach::away;
  frame.fleet_follows_app = true;

  for (const proto::ui::UiFrame& f : {frame, proto::ui::UiFrame{}}) {
    auto s = proto::ui::read_ui_frame(proto::ui::frame_json(f));
    ASSERT_TRUE(s) << proto::ui::frame_json(f);
    // Neither frame sets a schema, so this ties the writer's default to the version the menu bar
    // expects; raising one without the other fails here.
    EXPECT_EQ(s->schema, kExpectedSchema);
    EXPECT_EQ(s->workers.size(), f.workers.size());
    EXPECT_EQ(s->recent.size(), f.recent.size());
  }
  auto s = proto::ui::read_ui_frame(proto::ui::frame_json(frame));
  ASSERT_TRUE(s);
  const WorkerView& got = s->workers[0];
  EXPECT_EQ(got.link, "lost");
  EXPECT_EQ(got.down_fault, "daemon");
  EXPECT_EQ(got.host, "user@10.0.0.2:22");
  EXPECT_EQ(got.load1, 0.25);
  EXPECT_EQ((*got.fabric)[0].port, 65535);
  EXPECT_EQ((*got.fabric)[0].reason, "refused");
  EXPECT_EQ((*got.repos)[0], (RepoLoadView{"r", 1, 2, 3}));
  EXPECT_EQ(s->switch_view.until_ts, 1765003600u);
  EXPECT_EQ(s->recent[0].exit, 255);
  EXPECT_EQ(s->fleet_reach, "away");
  EXPECT_EQ(s->fleet_follows_app, true);
  EXPECT_EQ(s->latches[0].actions, std::vector<std::string>{"fix"});
}

}  // namespace
}  // namespace merovane::menubar
