#include <gtest/gtest.h>

#include "msgpack_test_util.h"
#include "proto/job_rows.h"
#include "proto/job_values.h"
#include "proto/note.h"

namespace merovane::proto::jobs {
namespace {

using msgpack::Writer;
using testing::build;
using testing::hex;
using testing::read_ok;
using testing::read_outcome;
using testing::round_trip;

JobRow sample_row() {
  return JobRow{"j1", "running", "cargo", 1700000000000, 300, 0, "repo-a", std::nullopt, true};
}

void write_row_prefix(Writer& w, int elements) {
  const auto row = sample_row();
  if (elements > 0) w.str(row.job_id);
  if (elements > 1) w.str(row.state);
  if (elements > 2) w.str(row.argv0);
  if (elements > 3) w.uint(row.started_at_ms);
  if (elements > 4) w.uint(row.next_seq_out);
  if (elements > 5) w.uint(row.next_seq_err);
  if (elements > 6) w.str(*row.repo);
  if (elements > 7) w.nil();
  if (elements > 8) w.boolean(true);
}

TEST(JobState, Parse) {
  EXPECT_EQ(JobState::parse("running").kind(), JobState::Kind::running);
  EXPECT_EQ(JobState::parse("quarantined").kind(), JobState::Kind::quarantined);
  auto other = JobState::parse("Running");
  EXPECT_EQ(other.kind(), JobState::Kind::other);
  EXPECT_EQ(other.text(), "Running");
  auto empty = JobState::parse("");
  EXPECT_EQ(empty.kind(), JobState::Kind::other);
  EXPECT_EQ(empty.text(), "");
  EXPECT_EQ(JobState(JobState::Kind::cancelling).text(), "cancelling");
}

TEST(JobRow, RoundTripsAndStateText) {
  auto row = sample_row();
  EXPECT_EQ(round_trip(row), row);
  EXPECT_EQ(msgpack::encode_to_bytes(row)[0], 0x89);
  row.state = "parked";
  EXPECT_EQ(round_trip(row).parsed_state().kind(), JobState::Kind::parked);
  row.state = "paused";
  auto back = round_trip(row).parsed_state();
  EXPECT_EQ(back.kind(), JobState::Kind::other);
  EXPECT_EQ(back.text(), "paused");
}

TEST(JobRow, MapDefaultsAndKeys) {
  auto without = build([](Writer& w) {
    w.map_header(6);
    w.str("job_id"); w.str("j1");
    w.str("state"); w.str("running");
    w.str("argv0"); w.str("cargo");
    w.uint(3); w.uint(5);  // started_at_ms by its number
    w.str("next_seq_out"); w.uint(0);
    w.str("next_seq_err"); w.uint(0);
  });
  auto row = read_ok<JobRow>(without);
  EXPECT_EQ(row.started_at_ms, 5u);
  EXPECT_FALSE(row.repo);
  EXPECT_FALSE(row.air_id);
  EXPECT_FALSE(row.delivered);
  auto skipped = build([](Writer& w) {
    w.map_header(8);
    w.uint(9); w.array_header(1); w.nil();
    w.str("nonsense"); w.map_header(1); w.nil(); w.nil();
    w.str("job_id"); w.str("j1");
    w.str("state"); w.str("running");
    w.str("argv0"); w.str("cargo");
    w.str("started_at_ms"); w.uint(1);
    w.str("next_seq_out"); w.uint(0);
    w.str("next_seq_err"); w.uint(0);
  });
  EXPECT_EQ(read_outcome<JobRow>(skipped), "(ok)");
  auto missing = build([](Writer& w) {
    w.map_header(2); w.str("job_id"); w.str("j1"); w.str("argv0"); w.str("x");
  });
  EXPECT_EQ(read_outcome<JobRow>(missing), "missing field `state`");
}

TEST(JobRow, PositionalLengths) {
  for (int n = 0; n <= 10; ++n) {
    auto bytes = build([&](Writer& w) {
      w.array_header(static_cast<std::uint32_t>(n));
      write_row_prefix(w, n);
      if (n == 10) w.nil();
    });
    std::string want = n < 6 ? "invalid length " + std::to_string(n) +
                                   ", expected struct JobRow with 9 elements"
                       : n == 10 ? "invalid length 10, expected 9 elements in sequence"
                                 : "(ok)";
    EXPECT_EQ(read_outcome<JobRow>(bytes), want) << n;
  }
  auto six = read_ok<JobRow>(build([](Writer& w) { w.array_header(6); write_row_prefix(w, 6); }));
  EXPECT_FALSE(six.repo);
  EXPECT_FALSE(six.delivered);
  EXPECT_EQ(read_outcome<JobRow>(build([](Writer& w) { w.str("row"); })),
            "invalid type: string \"row\", expected struct JobRow");
}

TEST(QueuedRow, Forms) {
  QueuedRow row{"j2", "repo-a", "make", 2, "j1", 1500, "client-1", "alice"};
  EXPECT_EQ(round_trip(row), row);
  auto prefix = [](Writer& w, int n) {
    if (n > 0) w.str("j2");
    if (n > 1) w.str("repo-a");
    if (n > 2) w.str("make");
    if (n > 3) w.uint(2);
    if (n > 4) w.nil();
    if (n > 5) w.uint(10);
    if (n > 6) w.str("client-1");
    if (n > 7) w.str("bob");
  };
  const char* want[] = {
      "invalid length 0, expected struct QueuedRow with 8 elements",
      "invalid length 1, expected struct QueuedRow with 8 elements",
      "invalid length 2, expected struct QueuedRow with 8 elements",
      "invalid length 3, expected struct QueuedRow with 8 elements",
      "invalid length 5, expected struct QueuedRow with 8 elements",  // ahead_job_id may go
      "invalid length 5, expected struct QueuedRow with 8 elements",
      "invalid length 6, expected struct QueuedRow with 8 elements",
      "(ok)",
      "(ok)",
  };
  for (int n = 0; n <= 8; ++n) {
    auto bytes = build([&](Writer& w) { w.array_header(static_cast<std::uint32_t>(n)); prefix(w, n); });
    EXPECT_EQ(read_outcome<QueuedRow>(bytes), want[n]) << n;
  }
  auto seven = read_ok<QueuedRow>(build([&](Writer& w) { w.array_header(7); prefix(w, 7); }));
  EXPECT_FALSE(seven.ahead_member);
  auto no_repo = build([](Writer& w) {
    w.map_header(5); w.str("job_id"); w.str("j"); w.str("argv0"); w.str("a");
    w.str("position"); w.uint(1); w.str("since_ms"); w.uint(0); w.str("client"); w.str("c");
  });
  EXPECT_EQ(read_outcome<QueuedRow>(no_repo), "missing field `repo`");
  auto nil_repo = build([](Writer& w) {
    w.map_header(6); w.str("job_id"); w.str("j"); w.str("repo"); w.nil(); w.str("argv0"); w.str("a");
    w.str("position"); w.uint(1); w.str("since_ms"); w.uint(0); w.str("client"); w.str("c");
  });
  EXPECT_EQ(read_outcome<QueuedRow>(nil_repo), "invalid type: unit value, expected a string");
}

TEST(JobRows, Lists) {
  std::vector<JobRow> none;
  EXPECT_EQ(hex(msgpack::encode_to_bytes(none)), "90");
  EXPECT_TRUE(round_trip(none).empty());
  std::vector<JobRow> rows = {sample_row(), sample_row()};
  rows[1].job_id = "j2";
  EXPECT_EQ(round_trip(rows), rows);
  EXPECT_EQ(read_outcome<std::vector<QueuedRow>>(build([](Writer& w) { w.map_header(0); })),
            "invalid type: map, expected a sequence");
  // A bad row fails the whole list.
  auto bad = build([](Writer& w) {
    w.array_header(2);
    msgpack::encode(w, sample_row());
    w.array_header(1); w.str("j");
  });
  EXPECT_EQ(read_outcome<std::vector<JobRow>>(bad),
            "invalid length 1, expected struct JobRow with 9 elements");
}

TEST(ExitStatus, Forms) {
  ExitStatus exited{0, std::nullopt, false};
  EXPECT_EQ(hex(msgpack::encode_to_bytes(exited)),
            "83 a4 63 6f 64 65 00 a6 73 69 67 6e 61 6c c0 ab 63 6f 72 65 5f 64 75 6d 70 65 64 c2");
  EXPECT_EQ(round_trip(exited), exited);
  ExitStatus negative{-1, -200, true};
  EXPECT_EQ(round_trip(negative), negative);
  auto bytes = msgpack::encode_to_bytes(negative);
  EXPECT_NE(hex(bytes).find("a4 63 6f 64 65 ff"), std::string::npos);
  EXPECT_NE(hex(bytes).find("d1 ff 38"), std::string::npos);

  EXPECT_EQ(read_outcome<ExitStatus>(build([](Writer& w) { w.map_header(1); w.str("code"); w.uint(1); })),
            "missing field `core_dumped`");
  auto bare = read_ok<ExitStatus>(build([](Writer& w) { w.map_header(1); w.str("core_dumped"); w.boolean(false); }));
  EXPECT_FALSE(bare.code);
  EXPECT_FALSE(bare.signal);
  EXPECT_EQ(read_outcome<ExitStatus>(build([](Writer& w) { w.array_header(2); w.nil(); w.nil(); })),
            "invalid length 2, expected struct ExitStatus with 3 elements");
  auto positional = read_ok<ExitStatus>(build([](Writer& w) {
    w.array_header(3); w.nil(); w.uint(9); w.boolean(true);
  }));
  EXPECT_EQ(positional, (ExitStatus{std::nullopt, 9, true}));
  EXPECT_EQ(read_outcome<ExitStatus>(build([](Writer& w) { w.uint(0); })),
            "invalid type: integer `0`, expected struct ExitStatus");
  EXPECT_EQ(read_outcome<ExitStatus>(build([](Writer& w) {
              w.map_header(2); w.str("code"); w.uint(1ull << 31); w.str("core_dumped"); w.boolean(false);
            })),
            "invalid value: integer `2147483648`, expected i32");
}

TEST(PtySize, Forms) {
  EXPECT_EQ(round_trip(PtySize{80, 24}), (PtySize{80, 24}));
  EXPECT_EQ(read_outcome<PtySize>(build([](Writer& w) {
              w.map_header(2); w.str("cols"); w.uint(70000); w.str("rows"); w.uint(24);
            })),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_outcome<PtySize>(build([](Writer& w) { w.map_header(0); })), "missing field `cols`");
  EXPECT_EQ(read_outcome<PtySize>(build([](Writer& w) { w.array_header(1); w.uint(1); })),
            "invalid length 1, expected struct PtySize with 2 elements");
  EXPECT_EQ(read_outcome<PtySize>(build([](Writer& w) { w.str("80x24"); })),
            "invalid type: string \"80x24\", expected struct PtySize");
  auto none = read_ok<std::optional<PtySize>>(build([](Writer& w) { w.nil(); }));
  EXPECT_FALSE(none);
}

TEST(CancelSignalAndStdinMode, Forms) {
  EXPECT_EQ(hex(msgpack::encode_to_bytes(CancelSignal::interrupt)), "a3 69 6e 74");
  EXPECT_EQ(round_trip(CancelSignal::kill), CancelSignal::kill);
  EXPECT_EQ(round_trip(StdinMode::piped), StdinMode::piped);
  EXPECT_EQ(read_outcome<CancelSignal>(build([](Writer& w) { w.str("TERM"); })),
            "unknown variant `TERM`, expected one of `int`, `term`, `kill`");
  EXPECT_EQ(read_ok<CancelSignal>(build([](Writer& w) { w.str("term"); })), CancelSignal::term);
  EXPECT_EQ(read_ok<CancelSignal>(build([](Writer& w) { w.map_header(1); w.str("kill"); w.nil(); })),
            CancelSignal::kill);
  EXPECT_EQ(read_ok<CancelSignal>(build([](Writer& w) { w.map_header(1); w.uint(2); w.nil(); })),
            CancelSignal::kill);
  EXPECT_EQ(read_outcome<CancelSignal>(build([](Writer& w) { w.map_header(1); w.uint(3); w.nil(); })),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(read_outcome<StdinMode>(build([](Writer& w) { w.uint(1); })),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_ok<StdinMode>(build([](Writer& w) { w.str("piped"); })), StdinMode::piped);
  EXPECT_EQ(read_outcome<StdinMode>(build([](Writer& w) { w.str("Closed"); })),
            "unknown variant `Closed`, expected `closed` or `piped`");
  EXPECT_EQ(read_outcome<StdinMode>(build([](Writer& w) { w.map_header(1); w.uint(2); w.nil(); })),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(signal_number(CancelSignal::interrupt), 2);
  EXPECT_EQ(signal_number(CancelSignal::term), 15);
  EXPECT_EQ(signal_number(CancelSignal::kill), 9);
}

TEST(RosterEntry, Forms) {
  RosterEntry entry{"alice", {"air-1", "air-2"}};
  EXPECT_EQ(round_trip(entry), entry);
  EXPECT_EQ(hex(msgpack::encode_to_bytes(RosterEntry{"a", {}})),
            "82 a4 6e 61 6d 65 a1 61 a7 61 69 72 5f 69 64 73 90");
  EXPECT_TRUE(read_ok<RosterEntry>(build([](Writer& w) { w.array_header(1); w.str("a"); })).air_ids.empty());
  EXPECT_TRUE(read_ok<RosterEntry>(build([](Writer& w) { w.map_header(1); w.str("name"); w.str("a"); }))
                  .air_ids.empty());
  EXPECT_EQ(read_outcome<RosterEntry>(build([](Writer& w) { w.array_header(0); })),
            "invalid length 0, expected struct RosterEntry with 2 elements");
  EXPECT_EQ(read_outcome<RosterEntry>(build([](Writer& w) { w.nil(); })),
            "invalid type: unit value, expected struct RosterEntry");
}

Note sample_note() {
  return Note{error::MachineCode::human_stop, NoteSeverity::warn, "k", "Someone is at the desk",
              "detail", 3, {"wait", "move"}};
}

TEST(Note, MessagePackForms) {
  auto note = sample_note();
  EXPECT_EQ(round_trip(note), note);
  EXPECT_EQ(msgpack::encode_to_bytes(note)[0], 0x87);
  auto four = build([](Writer& w) {
    w.array_header(4); w.str("internal"); w.str("info"); w.str("k"); w.str("h");
  });
  auto read = read_ok<Note>(four);
  EXPECT_EQ(read.detail, "");
  EXPECT_EQ(read.count, 1u);
  EXPECT_TRUE(read.actions.empty());
  EXPECT_EQ(msgpack::to_json(read),
            R"({"code":"internal","severity":"info","key":"k","headline":"h","detail":"","count":1,"actions":[]})");
  EXPECT_EQ(read_outcome<Note>(build([](Writer& w) {
              w.array_header(3); w.str("internal"); w.str("info"); w.str("k");
            })),
            "invalid length 3, expected struct Note with 7 elements");
  EXPECT_EQ(read_outcome<Note>(build([](Writer& w) {
              w.array_header(8); w.str("internal"); w.str("info"); w.str("k"); w.str("h");
              w.str(""); w.uint(1); w.array_header(0); w.nil();
            })),
            "invalid length 8, expected 7 elements in sequence");
  // An unknown code reads as the catch-all and is written back so.
  auto unknown = read_ok<Note>(build([](Writer& w) {
    w.map_header(4); w.str("code"); w.str("brand_new"); w.str("severity"); w.str("info");
    w.str("key"); w.str("k"); w.str("headline"); w.str("h");
  }));
  EXPECT_EQ(unknown.code, error::MachineCode::unrecognised);
  EXPECT_NE(msgpack::to_json(unknown).find(R"("code":"unrecognised")"), std::string::npos);
  auto written_zero = sample_note();
  written_zero.count = 0;
  EXPECT_EQ(round_trip(written_zero).count, 0u);
}

TEST(Note, SeverityAndKeys) {
  auto with_severity = [](const std::function<void(Writer&)>& severity) {
    return build([&](Writer& w) {
      w.map_header(4); w.str("code"); w.str("internal"); w.str("severity"); severity(w);
      w.str("key"); w.str("k"); w.str("headline"); w.str("h");
    });
  };
  EXPECT_EQ(read_ok<Note>(with_severity([](Writer& w) { w.map_header(1); w.uint(1); w.nil(); })).severity,
            NoteSeverity::warn);
  EXPECT_EQ(read_outcome<Note>(with_severity([](Writer& w) { w.map_header(1); w.uint(2); w.nil(); })),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_outcome<Note>(with_severity([](Writer& w) { w.uint(1); })),
            "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_outcome<Note>(with_severity([](Writer& w) { w.str("error"); })),
            "unknown variant `error`, expected `info` or `warn`");
  auto extra = build([](Writer& w) {
    w.map_header(5); w.str("code"); w.str("internal"); w.str("severity"); w.str("info");
    w.str("key"); w.str("k"); w.str("headline"); w.str("h"); w.str("colour"); w.str("red");
  });
  EXPECT_EQ(read_outcome<Note>(extra), "(ok)");
  auto twice = build([](Writer& w) {
    w.map_header(6); w.str("code"); w.str("internal"); w.str("severity"); w.str("info");
    w.str("count"); w.uint(1); w.str("key"); w.str("k"); w.str("count"); w.uint(2);
    w.str("headline"); w.str("h");
  });
  EXPECT_EQ(read_outcome<Note>(twice), "duplicate field `count`");
  EXPECT_EQ(read_outcome<Note>(build([](Writer& w) { w.map_header(1); w.uint_width(6, 16); w.nil(); })),
            "invalid type: integer `6`, expected field identifier");
  EXPECT_EQ(read_outcome<Note>(build([](Writer& w) { w.map_header(1); w.str("code"); w.uint(7); })),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(read_outcome<Note>(build([](Writer& w) { w.map_header(1); w.str("code"); w.str("x"); })),
            "missing field `severity`");
}

TEST(Note, JsonForms) {
  auto note = sample_note();
  std::string text = msgpack::to_json(note);
  EXPECT_EQ(text,
            R"({"code":"human_stop","severity":"warn","key":"k","headline":"Someone is at the desk","detail":"detail","count":3,"actions":["wait","move"]})");
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(note_from_json(*parsed), note);
  auto list = json::parse("[" + text + "," + text + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(notes_from_json(*list)->size(), 2u);
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"(["internal","info","k","h"])", "(ok)"},
      {R"(["internal",{"warn":null},"k","h"])", "(ok)"},
      {R"({"code":"internal","severity":"info","key":"k","headline":"h","other":[1,{"a":2}]})", "(ok)"},
      {R"({"code":"internal","severity":"fatal","key":"k","headline":"h"})",
       "unknown variant `fatal`, expected `info` or `warn`"},
      {R"({"code":"internal","severity":"info","key":"k","key":"k","headline":"h"})",
       "duplicate field `key`"},
      {R"({"code":"internal","severity":"info","key":"k"})", "missing field `headline`"},
      {R"(["internal","info","k"])", "invalid length 3, expected struct Note with 7 elements"},
      {R"(["internal","info","k","h","",1,[],null])", "invalid length 8, expected 7 elements in sequence"},
      {R"({"code":"internal","severity":"info","key":"k","headline":"h","count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"("note")", "invalid type: string \"note\", expected struct Note"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto got = note_from_json(*value);
    EXPECT_EQ(got ? std::string("(ok)") : got.error(), c.outcome) << c.json;
  }
}

TEST(Receipt, Names) {
  EXPECT_EQ(Receipt::from_name("ok").kind(), Receipt::Kind::ok);
  EXPECT_EQ(Receipt::from_name("tool-missing").kind(), Receipt::Kind::tool_missing);
  auto upper = Receipt::from_name("OK");
  EXPECT_EQ(upper.kind(), Receipt::Kind::other);
  EXPECT_EQ(msgpack::to_json(upper), "\"OK\"");
  EXPECT_EQ(msgpack::to_json(Receipt::from_name("")), "\"\"");
  EXPECT_EQ(msgpack::to_json(Receipt::from_name("pending")), "\"pending\"");
  EXPECT_EQ(receipt_from_json(*json::parse("\"novel-verdict\""))->name(), "novel-verdict");
  EXPECT_EQ(receipt_from_json(*json::parse("true")).error(),
            "invalid type: boolean `true`, expected a string");
}

}  // namespace
}  // namespace merovane::proto::jobs
