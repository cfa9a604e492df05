// What the control reader refuses, and with which words; and the lenient forms it accepts beyond
// what the writer produces.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/control/control.h"
#include "tests/proto/msgpack_builder.h"

namespace merovane::proto::control {
namespace {

using testing::Mp;
using Bytes = std::vector<std::uint8_t>;

// The 42 tags in index order, counted from 0: `ping` stands at 3, `job_list` at 18, `roster_query`
// at 37 and `status` at 41, which is why the index errors below say `0 <= i < 42`. The reader
// lists them all when it meets a tag it does not know, so a new, renamed or moved message changes
// this text, the bound and the indices written out in the tests.
constexpr std::string_view kAllTags =
    "`hello`, `welcome`, `error`, `ping`, `pong`, `heartbeat`, `set_admission`, "
    "`admission_changed`, `job_submit`, `job_queued`, `job_dequeued`, `job_stop_all`, "
    "`job_accepted`, `job_rejected`, `job_stdin_eof`, `job_resize`, `job_cancel`, `job_exit`, "
    "`job_list`, `job_listed`, `job_attach`, `job_attached`, `job_detach`, `workspace_init`, "
    "`workspace_ready`, `workspace_apply`, `workspace_applied`, `workspace_refused`, "
    "`fabric_offer`, `fabric_assigned`, `fabric_refused`, `fabric_up`, `fabric_status`, "
    "`fabric_state`, `fabric_release`, `workspace_capture`, `workspace_captured`, "
    "`roster_query`, `roster`, `gate`, `status_query`, `status`";

// A ping's two fields after a map header of `extra + 3` entries that starts with the tag.
Mp ping_map(std::uint32_t extra = 0) {
  Mp m;
  // The header already counts the entries the caller still has to append, a key and a value for
  // each: `ping_map(1).nil().nil()` is a map of 4 whose last entry has the key nil. With fewer the
  // reader would run into the end of the input, and whatever goes beyond the count lies after the
  // message and is not looked at.
  m.map(3 + extra).str("t").str("ping").str("nonce").fix(1).str("ts_ms").fix(2);
  return m;
}

// One payload and the whole error text it must give. `what` only labels the failure output. `text`
// owns its string, unlike `what`, because some of the texts are put together with `fmt::format` at
// run time.
struct Refused {
  std::string_view what;
  Bytes bytes;
  std::string text;
};

// The texts are compared in full, so a change of wording in the reader shows up here even where
// the same payloads are still refused. The cases follow the path of a read: the kind of the
// message, its tag, its keys, then missing fields, lengths and input that ends early.
TEST(ControlReader, RefusesWithTheseWords) {
  // The tag is quoted as it was received, capital letter included. The map form and the array form
  // of the message must give this same text, so both cases share it.
  const std::string unknown_ping =
      fmt::format("unknown variant `Ping`, expected one of {}", kAllTags);
  // Where a payload has several faults, the one met first in the input decides. In `{t: 99, x:
  // <reserved marker>}` the tag is refused before `x` is reached; with the two entries swapped the
  // marker is. The cut-off cases differ by what is cut: 0xa5 opens a str of 5 bytes and only 2
  // follow, which gives `unexpected end of file`, while 0xcd wants 2 bytes of a number and gets 1,
  // which gives `failed to fill whole buffer`. A header that claims 2^32-1 entries is no error in
  // itself: the reader goes on until the next marker is missing.
  std::vector<Refused> cases = {
      // The message itself.
      {"str alone", Mp().str("ping"),
       "invalid type: string \"ping\", expected internally tagged enum Control"},
      {"nil alone", Mp().nil(),
       "invalid type: unit value, expected internally tagged enum Control"},
      {"integer alone", Mp().fix(3),
       "invalid type: integer `3`, expected internally tagged enum Control"},
      {"bin alone", Mp().bin("ping"),
       "invalid type: byte array, expected internally tagged enum Control"},
      {"ext alone", Mp().ext(),
       "invalid type: newtype struct, expected internally tagged enum Control"},
      {"reserved marker", Mp().raw({0xc1}), "wrong msgpack marker Reserved"},
      {"empty payload", Mp(), "IO error while reading marker: failed to fill whole buffer"},
      // Finding the tag.
      {"empty map", Mp().map(0), "missing field `t`"},
      {"empty array", Mp().array(0), "missing field `t`"},
      {"map without tag", Mp().map(2).str("nonce").fix(1).str("ts_ms").fix(2), "missing field `t`"},
      {"tag key as str T", Mp().map(1).str("T").str("ping"), "missing field `t`"},
      {"tag twice", Mp().map(3).str("t").str("ping").str("t").str("pong").str("nonce").fix(1),
       "duplicate field `t`"},
      {"tag twice, second value cut off", Mp().map(2).str("t").str("ping").str("t"),
       "duplicate field `t`"},
      {"tag twice, bin key", Mp().map(2).str("t").str("ping").bin("t").str("ping"),
       "duplicate field `t`"},
      {"capitalised tag", Mp().map(1).str("t").str("Ping"), unknown_ping},
      {"tag with a blank", Mp().map(1).str("t").str("ping "),
       fmt::format("unknown variant `ping `, expected one of {}", kAllTags)},
      {"bin tag not UTF-8", Mp().map(1).str("t").bin("p\xffg"),
       fmt::format("unknown variant `p\xef\xbf\xbdg`, expected one of {}", kAllTags)},
      {"unknown tag in array", Mp().array(1).str("Ping"), unknown_ping},
      {"tag 42", Mp().map(1).str("t").fix(42),
       "invalid value: integer `42`, expected variant index 0 <= i < 42"},
      {"tag 1000 as uint 32", Mp().array(1).u32(1000),
       "invalid value: integer `1000`, expected variant index 0 <= i < 42"},
      {"tag as int 8", Mp().map(1).str("t").i8(3),
       "invalid type: integer `3`, expected variant identifier"},
      {"tag -1", Mp().map(1).str("t").nfix(-1),
       "invalid type: integer `-1`, expected variant identifier"},
      {"tag nil", Mp().map(1).str("t").nil(),
       "invalid type: unit value, expected variant identifier"},
      {"tag true", Mp().array(1).boolean(true),
       "invalid type: boolean `true`, expected variant identifier"},
      {"tag float", Mp().map(1).str("t").f64(3.0),
       "invalid type: floating point `3.0`, expected variant identifier"},
      {"tag array, contents never read", Mp().map(1).str("t").array(5),
       "invalid type: sequence, expected variant identifier"},
      {"tag map", Mp().map(1).str("t").map(0), "invalid type: map, expected variant identifier"},
      {"tag ext", Mp().map(1).str("t").ext(),
       "invalid type: newtype struct, expected variant identifier"},
      // The tag's error is met where the tag stands; earlier entries are read first.
      {"tag error before a bad later entry", Mp().map(2).str("t").fix(99).str("x").raw({0xc1}),
       "invalid value: integer `99`, expected variant index 0 <= i < 42"},
      {"bad entry before the tag", Mp().map(2).str("x").raw({0xc1}).str("t").fix(99),
       "wrong msgpack marker Reserved"},
      // Messages without fields.
      {"job_list with an element", Mp().array(2).str("job_list").fix(0),
       "invalid length 1, expected 0 elements in sequence"},
      {"roster_query with two elements", Mp().array(3).fix(37).nil().nil(),
       "invalid length 2, expected 0 elements in sequence"},
      // Keys.
      {"key as uint 16", Mp().map(3).str("t").str("ping").u16(0).fix(1).u16(1).fix(2),
       "invalid type: integer `0`, expected field identifier"},
      {"key as uint 32", Mp().map(3).str("t").str("ping").str("nonce").fix(1).u32(1).fix(2),
       "invalid type: integer `1`, expected field identifier"},
      {"key as negative", ping_map(1).nfix(-1).nil(),
       "invalid type: integer `-1`, expected field identifier"},
      {"key nil", ping_map(1).nil().nil(), "invalid type: unit value, expected field identifier"},
      {"key float", ping_map(1).f32(1.5f).nil(),
       "invalid type: floating point `1.5`, expected field identifier"},
      {"key array", ping_map(1).array(0).nil(),
       "invalid type: sequence, expected field identifier"},
      {"key bool", ping_map(1).boolean(false).nil(),
       "invalid type: boolean `false`, expected field identifier"},
      {"field twice",
       Mp().map(4).str("t").str("ping").str("nonce").fix(1).str("nonce").fix(2).str("ts_ms").fix(3),
       "duplicate field `nonce`"},
      {"field by name and by position",
       Mp().map(4).str("t").str("ping").str("nonce").fix(1).fix(0).fix(2).str("ts_ms").fix(3),
       "duplicate field `nonce`"},
      {"field twice, second value bad",
       Mp().map(3).str("t").str("ping").str("nonce").fix(1).str("nonce").nil(),
       "duplicate field `nonce`"},
      {"optional field twice",
       Mp().map(3).str("t").str("gate").str("member").nil().str("member").str("a"),
       "duplicate field `member`"},
      // Missing fields come after every entry error, first in table order.
      {"no fields", Mp().map(1).str("t").str("ping"), "missing field `nonce`"},
      {"second missing", Mp().map(2).str("t").str("ping").str("nonce").fix(1),
       "missing field `ts_ms`"},
      {"hello bare", Mp().map(1).str("t").str("hello"), "missing field `client_id`"},
      {"value error before missing field", Mp().map(2).str("t").str("ping").str("ts_ms").nfix(-1),
       "invalid value: integer `-1`, expected u64"},
      {"roster without members", Mp().map(1).str("t").str("roster"), "missing field `members`"},
      // Lengths.
      {"ping of 1", Mp().array(2).str("ping").fix(1),
       "invalid length 1, expected struct variant Control::Ping with 2 elements"},
      {"ping of 3", Mp().array(4).str("ping").fix(1).fix(2).fix(3),
       "invalid length 3, expected 2 elements in sequence"},
      {"gate alone", Mp().array(1).str("gate"),
       "invalid length 0, expected struct variant Control::Gate with 1 element"},
      {"fabric_status of 2", Mp().array(3).str("fabric_status").array(0).array(0),
       "invalid length 2, expected 1 element in sequence"},
      {"value error before surplus", Mp().array(4).str("ping").nfix(-1).fix(2).fix(3),
       "invalid value: integer `-1`, expected u64"},
      // Truncation and nesting.
      {"cut inside a str", Mp().map(3).str("t").str("ping").raw({0xa5, 'n', 'o'}),
       "IO error while reading data: unexpected end of file"},
      {"cut after the header", Mp().map(3),
       "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a number", Mp().map(3).str("t").str("ping").str("nonce").raw({0xcd, 0x01}),
       "IO error while reading data: failed to fill whole buffer"},
      {"map header claims 2^32-1 entries", Mp().map32(0xffffffff).str("t").str("ping"),
       "IO error while reading marker: failed to fill whole buffer"},
      {"array header claims 2^32-1 elements", Mp().array32(0xffffffff).str("ping").fix(1),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  // Failures are recorded without leaving the loop, so one run shows every case whose text has
  // changed.
  for (const auto& c : cases) {
    auto got = read_control(c.bytes);
    if (got) {
      // A payload that reads has no error to compare, hence the `continue`. The tag in the output
      // tells which message the reader took it for.
      ADD_FAILURE() << c.what << ": read as " << control_tag(*got) << ", want: " << c.text;
      continue;
    }
    EXPECT_EQ(got.error(), c.text) << c.what;
  }
}

// How a bad byte is treated depends on where it stands and on the marker before it. A str as the
// tag or as the whole message fails as invalid UTF-8; a bin tag with the same byte is only an
// unknown variant, quoted with a replacement character, as the table above has it.
TEST(ControlReader, StrNotUtf8) {
  // In the first payload 0xff can stand nowhere in UTF-8; in the second 0xc3 opens a sequence of
  // two bytes whose second byte never comes. The second is not a map or an array either, but the
  // text error wins over the complaint about the type.
  for (const Bytes& bytes :
       {Bytes(Mp().map(1).str("t").str("pi\xffng")), Bytes(Mp().str("\xc3"))}) {
    auto got = read_control(bytes);
    ASSERT_FALSE(got);
    // Only the opening words are fixed here; what follows them is left open.
    EXPECT_TRUE(got.error().starts_with("string found to be invalid utf8: ")) << got.error();
  }
  // Inside a field a str that is no UTF-8 is a byte array that no text field takes.
  auto got = read_control(Mp().map(2).str("t").str("job_detach").str("job_id").str("a\xff"));
  // Stops the test here, as the next line may ask for the error of a refused message only.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "invalid value: byte array, expected a string");
}

// Many of these maps hold just the tag and the one bad field. That is enough, because a bad value
// is reported before any missing field: `{t: job_submit, detach: 1}` lacks `job_id` and still
// fails on `detach`. The array forms have no names, so there the bad value has to stand at its
// field's place.
TEST(ControlReader, FieldValues) {
  // A value of the wrong kind is an `invalid type`, a number that does not fit is an `invalid
  // value`: text for `nonce` is the first, -1 the second. The numbers sit at the edges of their
  // types: 256 is one more than a u8 holds, 2147483648 one more than an i32, 4294967296 one more
  // than a u32. Nil is refused by fields such as `disk_total` and `warm`, although leaving a field
  // out and sending nil may look alike to a sender. An admission index counts only as the key of a
  // map with one entry, and not as a uint 16 there, though the message's own tag may be one.
  std::vector<Refused> cases = {
      {"nonce -1", Mp().array(3).str("ping").nfix(-1).fix(2),
       "invalid value: integer `-1`, expected u64"},
      {"nonce text", Mp().array(3).str("ping").str("1").fix(2),
       "invalid type: string \"1\", expected u64"},
      {"out_lane 300",
       Mp().array(7).str("job_accepted").str("j").fix(1).fix(1).u16(300).fix(1).fix(1),
       "invalid value: integer `300`, expected u8"},
      {"out_lane 256",
       Mp().array(7).str("job_accepted").str("j").fix(1).fix(1).u16(256).fix(1).fix(1),
       "invalid value: integer `256`, expected u8"},
      {"pgid beyond i32",
       Mp().array(7).str("job_accepted").str("j").fix(1).u32(0x80000000).fix(1).fix(1).fix(1),
       "invalid value: integer `2147483648`, expected i32"},
      {"position beyond u32", Mp().array(3).str("job_queued").str("j").u64(1ULL << 32),
       "invalid value: integer `4294967296`, expected u32"},
      {"detach 1", Mp().map(2).str("t").str("job_submit").str("detach").fix(1),
       "invalid type: integer `1`, expected a boolean"},
      {"detach nil", Mp().map(2).str("t").str("job_submit").str("detach").nil(),
       "invalid type: unit value, expected a boolean"},
      {"quarantined true", Mp().map(2).str("t").str("job_exit").str("quarantined").boolean(true),
       "invalid type: boolean `true`, expected a string"},
      {"quarantine_code number", Mp().map(2).str("t").str("job_exit").str("quarantine_code").fix(3),
       "invalid type: integer `3`, expected a string"},
      {"code number", Mp().array(4).str("job_rejected").str("j").fix(1).str("r"),
       "invalid type: integer `1`, expected a string"},
      {"disk_total nil", Mp().map(2).str("t").str("heartbeat").str("disk_total").nil(),
       "invalid type: unit value, expected u64"},
      {"fabric nil", Mp().map(2).str("t").str("heartbeat").str("fabric").nil(),
       "invalid type: unit value, expected a sequence"},
      {"warm nil", Mp().map(2).str("t").str("workspace_apply").str("warm").nil(),
       "invalid type: unit value, expected a sequence"},
      {"thermal_pressure 256",
       Mp().map(2).str("t").str("heartbeat").str("thermal_pressure").u16(256),
       "invalid value: integer `256`, expected u8"},
      {"on_ac 1", Mp().map(2).str("t").str("heartbeat").str("on_ac").fix(1),
       "invalid type: integer `1`, expected a boolean"},
      {"load1 text", Mp().map(2).str("t").str("heartbeat").str("load1").str("x"),
       "invalid type: string \"x\", expected f64"},
      {"size nil", Mp().map(3).str("t").str("job_resize").str("job_id").str("j").str("size").nil(),
       "invalid type: unit value, expected struct PtySize"},
      {"job_resize of 1", Mp().array(2).str("job_resize").str("j"),
       "invalid length 1, expected struct variant Control::JobResize with 2 elements"},
      {"env pair short",
       Mp().map(2).str("t").str("job_submit").str("env").array(1).array(1).str("A"),
       "invalid length 1, expected a tuple of size 2"},
      {"env pair long",
       Mp().map(2)
           .str("t")
           .str("job_submit")
           .str("env")
           .array(1)
           .array(3)
           .str("A")
           .str("1")
           .str("x"),
       "invalid length 3, expected 2 elements in sequence"},
      {"env as map", Mp().map(2).str("t").str("job_submit").str("env").map(1).str("A").str("1"),
       "invalid type: map, expected a sequence"},
      {"env entry as map", Mp().map(2).str("t").str("job_submit").str("env").array(1).map(0),
       "invalid type: map, expected a tuple of size 2"},
      {"band short", Mp().map(2).str("t").str("fabric_assigned").str("band").array(1).u16(47100),
       "invalid length 1, expected a tuple of size 2"},
      {"band long",
       Mp().map(2).str("t").str("fabric_assigned").str("band").array(3).fix(1).fix(2).fix(3),
       "invalid length 3, expected 2 elements in sequence"},
      {"band port 70000",
       Mp().map(2).str("t").str("fabric_assigned").str("band").array(2).u32(70000).fix(1),
       "invalid value: integer `70000`, expected u16"},
      {"band port -1",
       Mp().map(2).str("t").str("fabric_assigned").str("band").array(2).fix(1).nfix(-1),
       "invalid value: integer `-1`, expected u16"},
      {"band port text",
       Mp().map(2).str("t").str("fabric_assigned").str("band").array(2).str("a").fix(1),
       "invalid type: string \"a\", expected u16"},
      {"band map", Mp().map(2).str("t").str("fabric_assigned").str("band").map(0),
       "invalid type: map, expected a tuple of size 2"},
      {"members nil", Mp().map(2).str("t").str("roster").str("members").nil(),
       "invalid type: unit value, expected a sequence"},
      {"stdin unknown", Mp().map(2).str("t").str("job_submit").str("stdin").str("open"),
       "unknown variant `open`, expected `closed` or `piped`"},
      // Admission, in all three messages that carry it.
      {"admission Open", Mp().array(3).str("set_admission").str("Open").str("r"),
       "unknown variant `Open`, expected one of `open`, `drain`, `paused`"},
      {"admission index alone", Mp().array(3).str("set_admission").fix(1).str("r"),
       "invalid type: integer `1`, expected string or map"},
      {"admission bin", Mp().array(3).str("set_admission").bin("drain").str("r"),
       "invalid type: byte array, expected string or map"},
      {"admission payload", Mp().array(3).str("set_admission").map(1).str("drain").fix(1).str("r"),
       "invalid type: integer `1`, expected unit"},
      {"admission payload true",
       Mp().array(4).str("admission_changed").map(1).str("drain").boolean(true).str("r").str("s"),
       "invalid type: boolean `true`, expected unit"},
      {"admission index 7", Mp().array(3).str("set_admission").map(1).fix(7).nil().str("r"),
       "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {"admission key uint 16", Mp().array(3).str("set_admission").map(1).u16(1).nil().str("r"),
       "invalid type: integer `1`, expected variant identifier"},
      {"admission empty map", Mp().array(3).str("set_admission").map(0).str("r"),
       "invalid value: map, expected map with a single key"},
      {"admission two keys",
       Mp().array(3).str("set_admission").map(2).str("open").nil().str("drain").nil().str("r"),
       "invalid value: map, expected map with a single key"},
      {"heartbeat admission nil", Mp().map(2).str("t").str("heartbeat").str("admission").nil(),
       "invalid type: unit value, expected string or map"},
  };
  // As in the table above, each case is checked even after another has failed, and a payload that
  // reads is reported and passed over because it holds no error text.
  for (const auto& c : cases) {
    auto got = read_control(c.bytes);
    if (got) {
      ADD_FAILURE() << c.what << ": read, want: " << c.text;
      continue;
    }
    EXPECT_EQ(got.error(), c.text) << c.what;
  }
}

TEST(ControlReader, AcceptsTheLenientForms) {
  // Reads a payload that must be a ping. The checks inside are EXPECT_ macros, since an ASSERT_
  // macro returns nothing and cannot stand in a lambda that returns a value. After a refusal the
  // nonce 999 comes back, which differs from `want`, so the caller's comparison fails as well and
  // the line of the payload at fault is shown.
  auto ping = [](const Bytes& bytes) {
    auto got = read_control(bytes);
    EXPECT_TRUE(got) << (got ? "" : got.error());
    return got ? std::get<Ping>(*got) : Ping{.nonce = 999};
  };
  // Each spelling below has to come out as this one value: `nonce` 1 and `ts_ms` 2.
  const Ping want{.nonce = 1, .ts_ms = 2};
  EXPECT_EQ(ping(ping_map()), want);
  // The tag may stand last, so the reader cannot count on knowing the message when it meets the
  // first fields.
  EXPECT_EQ(ping(Mp().map(3).str("nonce").fix(1).str("ts_ms").fix(2).str("t").str("ping")), want);
  // Keys and the tag's value may come as bin in place of str; here the key `t` does, in the next
  // line the tag's value and a field's key.
  EXPECT_EQ(ping(Mp().map(3).bin("t").str("ping").str("nonce").fix(1).str("ts_ms").fix(2)), want);
  EXPECT_EQ(ping(Mp().map(3).str("t").bin("ping").bin("nonce").fix(1).str("ts_ms").fix(2)), want);
  // 3 is the index of `ping`. An index may replace the name in the map form and in the array form.
  EXPECT_EQ(ping(Mp().map(3).str("t").fix(3).str("nonce").fix(1).str("ts_ms").fix(2)), want);
  // All four unsigned widths are taken for the tag's index. A signed form is not: the same 3 as an
  // int 8 is refused in the table of refusals. `raw` puts the bytes already built for the number
  // in place of the tag's value.
  for (auto tag : {Mp().u8(3), Mp().u16(3), Mp().u32(3), Mp().u64(3)}) {
    EXPECT_EQ(ping(Mp().map(3).str("t").raw(tag).str("nonce").fix(1).str("ts_ms").fix(2)), want);
  }
  // Keys may be field positions, the tag not counted: key 0 is `nonce` with the value 1, key 1 is
  // `ts_ms` with the value 2.
  EXPECT_EQ(ping(Mp().map(3).str("t").str("ping").fix(0).fix(1).fix(1).fix(2)), want);
  // Position keys are taken as uint 8 and uint 64, but not as uint 16 or uint 32, which the table
  // of refusals covers. Keys are narrower in this than the tag's index.
  EXPECT_EQ(ping(Mp().map(3).str("t").str("ping").u8(0).fix(1).u64(1).fix(2)), want);
  // Keys that name nothing are skipped unread, whatever they hold, and may repeat.
  EXPECT_EQ(ping(ping_map(1).fix(7).raw({0xc4, 0x01, 0xff})), want);
  // The same unknown key twice is no duplicate, since only the tag and known fields are checked
  // for that. The first value is a map of one entry, the second an ext.
  EXPECT_EQ(ping(ping_map(2).str("x").map(1).nil().nil().str("x").ext()), want);
  // A ping has the positions 0 and 1, so key 2 names nothing and its array is passed over whole.
  EXPECT_EQ(ping(ping_map(1).u64(2).array(2).str("a").f32(1.0f)), want);
  // In the array form the values follow the tag in field order, without keys, and the header
  // counts the tag too: 3 for the two fields.
  EXPECT_EQ(ping(Mp().array(3).str("ping").fix(1).fix(2)), want);
  EXPECT_EQ(ping(Mp().array(3).fix(3).fix(1).fix(2)), want);
  // Integers of any form that fit, signed ones too.
  EXPECT_EQ(ping(Mp().array(3).str("ping").i64(1).u64(2)), want);
  // Bytes after the message are not looked at.
  EXPECT_EQ(ping(ping_map().raw({0xc1, 0xff, 0x00})), want);

  // A message without fields takes the array form with the tag alone, or a map with any further
  // entries. In the third payload 18 is the index of `job_list`, and the entries under the keys
  // nil and 0 are skipped. A ping refuses the key nil, so keys are judged only where there are
  // fields to look for.
  for (const Bytes& bytes :
       {Bytes(Mp().array(1).str("job_list")),
        Bytes(Mp().map(2).str("t").str("job_list").str("x").array(2).fix(1).fix(2)),
        Bytes(Mp().map(3).str("t").fix(18).nil().nil().fix(0).raw({0xc4, 0x00}))}) {
    auto got = read_control(bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(std::holds_alternative<JobList>(*got));
  }
  // `members` is a field of `roster`, not of `roster_query`, so here it is an unknown key and its
  // nil is skipped, while in a `roster` that nil is refused.
  auto roster_query = read_control(Mp().map(2).str("t").str("roster_query").str("members").nil());
  ASSERT_TRUE(roster_query) << roster_query.error();
  EXPECT_TRUE(std::holds_alternative<RosterQuery>(*roster_query));

  // In the map form the optional `member` may be left out. The array form has to keep its place
  // with nil, as in the second payload; an array holding the tag alone is refused for its length.
  auto gate = read_control(Mp().map(1).str("t").str("gate"));
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(std::get<Gate>(*gate).member, std::nullopt);
  gate = read_control(Mp().array(2).str("gate").nil());
  ASSERT_TRUE(gate) << gate.error();
  EXPECT_EQ(std::get<Gate>(*gate).member, std::nullopt);

  // `load1` comes as the integer 2 though the field is a floating point number, and key 20 is the
  // heartbeat's list `repos`, here empty. Missing fields are looked for after all entries have
  // been read, so the complaint about `seq` shows that both values were taken.
  auto hb =
      read_control(Mp().map(3).str("t").str("heartbeat").str("load1").fix(2).fix(20).array(0));
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error(), "missing field `seq`");
}

TEST(ControlReader, FieldsThatMayBeMissing) {
  // Key and value pairs for the tag, `job_id` and `position` only. The result is compared as a
  // whole struct, so whatever the message leaves out must equal what the initialiser leaves out.
  auto queued = read_control(
      Mp().map(3).str("t").str("job_queued").str("job_id").str("j").str("position").fix(4));
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(std::get<JobQueued>(*queued), (JobQueued{.job_id = "j", .position = 4}));

  // `env` is a list of pairs, not a map: the name `A` comes twice, and both pairs must survive in
  // the order they were sent. The fields that are not sent, `detach` among them, keep the struct's
  // defaults.
  auto submit = read_control(Mp().map(6)
                                 .str("t")
                                 .str("job_submit")
                                 .str("job_id")
                                 .str("j")
                                 .str("argv")
                                 .array(1)
                                 .str("make")
                                 .str("cwd")
                                 .str("/w")
                                 .str("env")
                                 .array(2)
                                 .array(2)
                                 .str("A")
                                 .str("1")
                                 .array(2)
                                 .str("A")
                                 .str("2")
                                 .str("stdin")
                                 .str("closed"));
  ASSERT_TRUE(submit) << submit.error();
  EXPECT_EQ(std::get<JobSubmit>(*submit), (JobSubmit{.job_id = "j",
                                                     .argv = {"make"},
                                                     .cwd = "/w",
                                                     .env = {{"A", "1"}, {"A", "2"}},
                                                     .stdin = StdinMode::closed}));

  // Nil is a good value for the optional `quarantined`, and `x` is unknown, so nothing is wrong
  // until the check for missing fields names `job_id`.
  auto exit =
      read_control(Mp().map(3).str("t").str("job_exit").str("quarantined").nil().str("x").nil());
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error(), "missing field `job_id`");

  // An optional value may be nil in the map form, whatever its presence rule.
  auto apply = read_control(Mp().map(6)
                                .str("t")
                                .str("workspace_apply")
                                .str("repo")
                                .str("r")
                                .str("head_oid")
                                .str("h")
                                .str("tree_oid")
                                .str("t")
                                .str("client_ts_ms")
                                .fix(5)
                                .str("env_render")
                                .nil());
  ASSERT_TRUE(apply) << apply.error();
  // The expected struct does not name `env_render`: nil must leave the field as if it had not been
  // sent.
  EXPECT_EQ(std::get<WorkspaceApply>(*apply),
            (WorkspaceApply{.repo = "r", .head_oid = "h", .tree_oid = "t", .client_ts_ms = 5}));
  // A field counts as seen once its key has been read, even when its value was nil. A reader that
  // took an empty optional for "not seen yet" would accept the second `env_render`. The duplicate
  // is also reported ahead of the fields missing here, such as `client_ts_ms`.
  auto twice = read_control(Mp().map(4)
                                .str("t")
                                .str("workspace_apply")
                                .str("env_render")
                                .nil()
                                .str("env_render")
                                .str("x")
                                .str("repo")
                                .str("r"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "duplicate field `env_render`");

  // Positions name fields; past the field count they name nothing.
  auto by_position = read_control(Mp().map(7)
                                      .str("t")
                                      .str("workspace_apply")
                                      .fix(0)
                                      .str("r")
                                      .fix(1)
                                      .str("h")
                                      .fix(2)
                                      .str("t")
                                      .fix(3)
                                      .fix(5)
                                      .fix(10)
                                      .array(0)
                                      .fix(11)
                                      .nil());
  // Success alone says that the positions were understood: had keys 0 and 3 not filled `repo` and
  // `client_ts_ms`, the message would have been refused for a missing field.
  ASSERT_TRUE(by_position) << by_position.error();
  auto assigned = read_control(Mp().map(5)
                                   .str("t")
                                   .str("fabric_assigned")
                                   .fix(0)
                                   .str("a")
                                   .fix(1)
                                   .array(0)
                                   .fix(2)
                                   .array(2)
                                   .u16(47100)
                                   .u16(47131)
                                   .fix(3)
                                   .nil());
  ASSERT_TRUE(assigned) << assigned.error();
  // Key 2 is `band`, an array of exactly two u16 values, which become the two members of the
  // `PortBand` in the order sent.
  EXPECT_EQ(std::get<FabricAssigned>(*assigned).band, (PortBand{47100, 47131}));

  // An integer is accepted for a floating point field, so the refusal is about another field.
  auto load = read_control(Mp().map(2).str("t").str("heartbeat").str("load1").fix(2));
  ASSERT_FALSE(load);  // the rest is missing, but load1 itself read
  EXPECT_EQ(load.error(), "missing field `seq`");
}

// A message whose fields are given as the sample's, with some keys left out.
TEST(ControlReader, FirstMissingRequiredFieldInTableOrder) {
  // A message that lacks at least one required field, with the error text that names the first of
  // them.
  struct Case {
    Mp message;
    std::string_view text;
  };
  // The order of the fields in the message's table decides which one is named, not the order in
  // which the message gives the others. `hello` with only `client_version` lacks both `client_id`
  // and `proto`, and `client_id` is named; with `client_id` present too, it is `proto`. An unknown
  // key, like `x` in `set_admission`, does not stand in for a missing field.
  const Case cases[] = {
      {Mp().map(3).str("t").str("hello").str("client_id").str("c").str("client_version").str("v"),
       "missing field `proto`"},
      {Mp().map(2).str("t").str("hello").str("client_version").str("v"), "missing field `client_id`"},
      {Mp().map(1).str("t").str("welcome"), "missing field `worker_id`"},
      {Mp().map(3).str("t").str("set_admission").str("mode").str("open").str("x").nil(),
       "missing field `reason`"},
      {Mp().map(2).str("t").str("job_queued").str("job_id").str("j"), "missing field `position`"},
      {Mp().map(7).str("t").str("job_attached").str("job_id").str("j").str("out_lane").fix(1)
           .str("err_lane").fix(2).str("next_seq_out").fix(0).str("next_seq_err").fix(0)
           .str("truncated_out").fix(0),
       "missing field `truncated_err`"},
      {Mp().map(3).str("t").str("workspace_apply").str("head_oid").str("h").str("client_ts_ms").fix(1),
       "missing field `repo`"},
      {Mp().map(4).str("t").str("workspace_apply").str("repo").str("r").str("head_oid").str("h")
           .str("tree_oid").str("t"),
       "missing field `client_ts_ms`"},
      {Mp().map(2).str("t").str("job_listed").str("queued").array(0), "missing field `jobs`"},
      {Mp().map(2).str("t").str("job_submit").str("job_id").str("j"), "missing field `argv`"},
  };
  for (const auto& c : cases) {
    auto got = read_control(c.message);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.text);
  }

  // Keys by position reach the last field; one past it names nothing.
  Mp hb = Mp().map(23).str("t").str("heartbeat");
  // The header's 23 entries are the tag, the positions 0 to 14 from this loop, position 20, and
  // six that name nothing. The positions 15 to 19 are left out, which the reader must allow.
  // Adding or dropping an entry means changing the header's count with it.
  for (int k = 0; k < 15; ++k) {
    hb.fix(static_cast<std::uint8_t>(k));
    // Each position gets a value of the kind its field takes, and 9 serves for all the plain
    // numbers. Position 2 is `load1` and position 11 `admission`, as the checks on 0.5 and
    // `paused` further down show. Position 7 accepts nil.
    if (k == 2) hb.f64(0.5);
    else if (k == 5 || k == 6 || k == 12) hb.boolean(true);
    else if (k == 7) hb.nil();
    else if (k == 11) hb.str("paused");
    else if (k == 13) hb.array(0);
    else hb.fix(9);
  }
  // Position 20 is `repos`, the last field: a list with one entry, itself a map with its fields
  // given by name.
  hb.fix(20).array(1).map(4).str("ident").str("r").str("running").fix(1).str("queued").fix(2)
      .str("since_ms").fix(3);
  // 21 is the first position past the last field. It, 22, 127 and 200 name nothing, whatever their
  // width, and neither do the two unknown names, so a heartbeat with more fields than this reader
  // knows still reads.
  hb.fix(21).str("anything").u64(22).nil().fix(127).nil().str("extra").nil().str("more").nil()
      .u8(200).nil();
  auto got = read_control(hb);
  ASSERT_TRUE(got) << got.error();
  const auto& beat = std::get<Heartbeat>(*got);
  ASSERT_EQ(beat.repos.size(), 1u);
  EXPECT_EQ(beat.repos[0].ident, "r");
  EXPECT_EQ(beat.admission, Admission::paused);
  EXPECT_EQ(beat.load1, 0.5);

  // The 7 elements are the tag and six values, ending with the 3; the empty array after them lies
  // beyond the message and is not looked at. `pgid` is an i32, so -7 is kept with its sign.
  auto accepted = read_control(Mp().array(7).str("job_accepted").str("j").fix(1).nfix(-7).fix(1)
                                   .fix(2).fix(3).array(0));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(std::get<JobAccepted>(*accepted).pgid, -7);
  // An error code the reader does not know is no fault: it becomes `unrecognised` and the message
  // still reads. An unknown admission or stdin mode, by contrast, refuses the whole message.
  auto error = read_control(Mp().map(3).str("t").str("error").str("code").str("no_such_code")
                                .str("message").str("m"));
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(std::get<Error>(*error).code, MachineCode::unrecognised);
  EXPECT_EQ(std::get<Error>(*error).job_id, std::nullopt);
  // An empty `members` is a full answer; only leaving the field out is refused.
  auto roster = read_control(Mp().map(2).str("t").str("roster").str("members").array(0));
  ASSERT_TRUE(roster) << roster.error();
  EXPECT_TRUE(std::get<Roster>(*roster).members.empty());
}

TEST(ControlReader, NestingLimit) {
  // An unknown key's value nested to level 1023 (the message map being level 1) still reads.
  auto nested = [](std::size_t levels) {
    // The message is a ping with one more entry under an unknown key. Nesting therefore counts
    // inside values that are skipped as well, not only in those that fill a field.
    Mp m = ping_map(1);
    m.str("deep");
    // Each array has one element, the next array, so every turn adds one level; the nil after the
    // loop fills the innermost.
    for (std::size_t i = 0; i < levels; ++i) m.array(1);
    m.nil();
    return m;
  };
  // The map is level 1 and the arrays take the levels 2 to 1023. One array more, in the next read,
  // reaches level 1024 and is refused.
  auto ok = read_control(nested(1022));
  ASSERT_TRUE(ok) << ok.error();
  auto deep = read_control(nested(1023));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "depth limit exceeded");
}

TEST(ControlReader, EveryTruncationFails) {
  // A heartbeat with text, a list of strings and a list of structs, so that the cuts also fall
  // inside nested values and not only between the fields of the outer message.
  Heartbeat hb{.presence_reason = "idle", .reasons = {"x"}};
  hb.repos.push_back({.ident = "r"});
  const Bytes full = write_control(hb);
  // `cut` is the number of bytes kept, from none to all but the last. The full length is left out,
  // as nothing would be missing there.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    // The span covers the first `cut` bytes of `full` without copying them, so `full` has to stay
    // unchanged while the loop runs.
    auto got = read_control(std::span(full.data(), cut));
    ASSERT_FALSE(got) << cut;
    // The reader has more than one text for input that ends early, for a marker and for data, and
    // they share only this opening. Any other error would mean that a cut message had been taken
    // for a whole one with some other fault.
    EXPECT_TRUE(got.error().starts_with("IO error while reading ")) << cut << ": " << got.error();
  }
}

TEST(ControlReader, EveryTagIndex) {
  // Each index picks its variant; the message then fails on its own first missing field, or,
  // for the two without fields, reads.
  for (std::size_t i = 0; i < kControlVariants; ++i) {
    auto got = read_control(Mp().map(1).str("t").integer(static_cast<std::int64_t>(i)));
    auto by_name = read_control(Mp().map(1).str("t").str(control_tag(i)));
    // Index and name must agree on whether the bare message reads at all. This has to hold before
    // the branch below, which asks both results for their error once the first has one.
    ASSERT_EQ(got.has_value(), by_name.has_value()) << i;
    if (got) {
      // `index()` is the position of the alternative held by the variant, so that order must be
      // the order of the tags.
      EXPECT_EQ(got->index(), i);
    } else {
      // The missing field depends on the message, so equal texts show that index and name led to
      // the same kind of refusal.
      EXPECT_EQ(got.error(), by_name.error());
      EXPECT_TRUE(got.error().starts_with("missing field `")) << i << ": " << got.error();
    }
  }
}

}  // namespace
}  // namespace merovane::proto::control
