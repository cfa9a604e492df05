// The control message writer and the reading of every message in its map, positional, integer-key
// and minimal forms.

#include "proto/control/control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "tests/proto/control_samples.h"
#include "tests/proto/msgpack_test_util.h"

namespace merovane::proto::control {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::control_samples;

// Pairs of hex digits become bytes, and spaces may stand between pairs. A character that starts no
// hex number makes std::stoi throw, which fails the test that passed it.
Bytes from_hex(std::string_view text) {
  Bytes out;
  // Testing i + 1 < size() instead of i < size() - 1 keeps empty text from wrapping the unsigned
  // subtraction, and it drops a lone last character.
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// This is a plain byte search that knows nothing of message structure. The checks get their
// precision from entry(), whose needle starts with the length-prefixed key, so a value matches
// only directly behind its own field name.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The bytes of one key followed by the bytes of its value, as they must appear in a message.
Bytes entry(std::string_view key, std::string_view value_hex) {
  // The writer appends straight to out, so the raw value bytes can be added behind the key. For
  // example, entry("pgid", "ff") gives a4 70 67 69 64 ff.
  Bytes out;
  msgpack::Writer w(out);
  w.str(key);
  auto value = from_hex(value_hex);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(ControlWriter, GoldenMessages) {
  struct Case {
    Control message;
    std::string_view bytes;
  };
  // Each row fixes the whole encoding, including the order of the fields. In the third, 83 opens a
  // map of three entries (tag, nonce, ts_ms), 07 is a one-byte integer, and 300 needs the
  // three-byte form cd 01 2c. Gate{} shows that an unset member is written as c0, nil, and still
  // counts in the header 82.
  const Case cases[] = {
      {JobList{}, "81 a1 74 a8 6a 6f 62 5f 6c 69 73 74"},
      {Ping{.nonce = 1, .ts_ms = 2},
       "83 a1 74 a4 70 69 6e 67 a5 6e 6f 6e 63 65 01 a5 74 73 5f 6d 73 02"},
      {Ping{.nonce = 7, .ts_ms = 300},
       "83 a1 74 a4 70 69 6e 67 a5 6e 6f 6e 63 65 07 a5 74 73 5f 6d 73 cd 01 2c"},
      {Gate{}, "82 a1 74 a4 67 61 74 65 a6 6d 65 6d 62 65 72 c0"},
      {RosterQuery{}, "81 a1 74 ac 72 6f 73 74 65 72 5f 71 75 65 72 79"},
  };
  for (const auto& c : cases) {
    // Both sides are turned into hex text so that a mismatch prints in the same notation as the
    // table.
    EXPECT_EQ(testing::hex(write_control(c.message)), testing::hex(from_hex(c.bytes)))
        << control_tag(c.message);
  }
}

TEST(ControlWriter, MapHeadersCountTheTagEntry) {
  const Bytes heartbeat = write_control(Heartbeat{});
  // Heartbeat has 21 fields, so with the tag its map holds 22 entries, 0x16. The one-byte map
  // header stops at 15 entries, hence de and a 16-bit count. The three messages below have 11
  // fields each, and their 12 entries still fit in one byte, 0x8c.
  EXPECT_EQ(testing::hex(Bytes(heartbeat.begin(), heartbeat.begin() + 3)), "de 00 16");
  for (const Control& m : {Control{Welcome{}}, Control{JobSubmit{}}, Control{WorkspaceApply{}}}) {
    EXPECT_EQ(write_control(m).front(), 0x8c) << control_tag(m);
  }
  // Every message: one entry per field plus the tag, and "t" with its tag first.
  for (const Control& m : control_samples()) {
    Bytes bytes = write_control(m);
    auto value = msgpack::parse(bytes);
    ASSERT_TRUE(value) << control_tag(m);
    ASSERT_EQ(value->kind, msgpack::Kind::map);
    // This must stop the test before key(0) and val(0) are read from an empty map.
    ASSERT_GE(value->size(), 1u);
    EXPECT_EQ(value->key(0).bytes, "t");
    EXPECT_EQ(value->val(0).bytes, control_tag(m));
    for (std::size_t k = 0; k < value->size(); ++k) {
      EXPECT_EQ(value->key(k).kind, msgpack::Kind::str) << "keys are always str";
    }
  }
}

TEST(ControlWriter, FieldForms) {
  // The values sit at the edges of the integer forms: -1 fits the single byte ff, while 128 is the
  // first unsigned value that no longer fits in one byte and takes the cc prefix. The empty notes
  // list is written as 90, an empty array, and not as nil.
  const Bytes accepted =
      write_control(JobAccepted{.job_id = "j", .pgid = -1, .out_lane = 200, .err_lane = 128});
  EXPECT_TRUE(contains(accepted, entry("pgid", "ff")));
  EXPECT_TRUE(contains(accepted, entry("out_lane", "cc c8")));
  EXPECT_TRUE(contains(accepted, entry("err_lane", "cc 80")));
  EXPECT_TRUE(contains(accepted, entry("notes", "90")));
  EXPECT_TRUE(contains(write_control(JobAccepted{.pgid = 300}), entry("pgid", "cd 01 2c")));
  // A band is an array of two numbers: 5000 is 0x1388 and 5100 is 0x13ec.
  EXPECT_TRUE(contains(write_control(FabricAssigned{.band = {5000, 5100}}),
                       entry("band", "92 cd 13 88 cd 13 ec")));
  // Environment variables travel as an array of [name, value] arrays and not as a map, so 91 92
  // means one pair.
  EXPECT_TRUE(
      contains(write_control(JobSubmit{.env = {{"A", "b"}}}), entry("env", "91 92 a1 41 a1 62")));
  // Zero is a real value and must stay distinct from nil. The floating-point 0.0 keeps its full
  // nine-byte form, the integer is 00, and only the unset presence_reason becomes c0. Admission
  // goes out as text, "open" by default.
  const Bytes hb = write_control(Heartbeat{.load1 = 0.0, .thermal_pressure = 0});
  EXPECT_TRUE(contains(hb, entry("load1", "cb 00 00 00 00 00 00 00 00")));
  EXPECT_TRUE(contains(hb, entry("thermal_pressure", "00")));
  EXPECT_TRUE(contains(hb, entry("presence_reason", "c0")));
  EXPECT_TRUE(contains(hb, entry("admission", "a4 6f 70 65 6e")));
  EXPECT_TRUE(contains(write_control(Heartbeat{.admission = Admission::paused}),
                       entry("admission", "a6 70 61 75 73 65 64")));
  // Absent optional values keep their keys.
  const Bytes submit = write_control(JobSubmit{});
  for (auto key : {"pty", "env_id", "expect_tree"})
    EXPECT_TRUE(contains(submit, entry(key, "c0"))) << key;
  EXPECT_TRUE(contains(write_control(Hello{}), entry("resume_token", "c0")));
  EXPECT_TRUE(contains(write_control(Welcome{}), entry("build", "c0")));
  const Bytes exit = write_control(JobExit{});
  EXPECT_TRUE(contains(exit, entry("quarantined", "c0")));
  EXPECT_TRUE(contains(exit, entry("quarantine_code", "c0")));
  EXPECT_TRUE(contains(write_control(WorkspaceApplied{}), entry("rustc_in_tree", "c0")));
  // Sub-records: a cache row is 15 bytes; a bare preparation step keeps all five keys.
  const Bytes apply =
      write_control(WorkspaceApply{.cache_env = {CacheEnvRow{.key = "K", .value = "v"}},
                                   .prepare = {PrepareStep{.name = "n", .run = {}}}});
  EXPECT_TRUE(
      contains(apply, entry("cache_env", "91 82 a3 6b 65 79 a1 4b a5 76 61 6c 75 65 a1 76")));
  // The five keys stand in the order name, cwd, run, fingerprint, tool. The unset cwd and tool are
  // nil, while the empty run and fingerprint lists are 90.
  EXPECT_TRUE(contains(apply, entry("prepare",
                                    "91 85 a4 6e 61 6d 65 a1 6e a3 63 77 64 c0 a3 72 75 6e 90 "
                                    "ab 66 69 6e 67 65 72 70 72 69 6e 74 90 a4 74 6f 6f 6c c0")));
  EXPECT_TRUE(contains(apply, entry("parity", "90")));
}

// The two sample sets are built separately, so output that depended on anything but the message
// contents, such as object addresses, could show up as a difference.
TEST(ControlWriter, EqualMessagesEncodeIdentically) {
  auto a = control_samples();
  auto b = control_samples();
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(write_control(a[i]), write_control(b[i]));
}

TEST(ControlTags, NamesAndIndexes) {
  EXPECT_EQ(control_tag(0), "hello");
  EXPECT_EQ(control_tag(3), "ping");
  EXPECT_EQ(control_tag(18), "job_list");
  EXPECT_EQ(control_tag(37), "roster_query");
  EXPECT_EQ(control_tag(39), "gate");
  EXPECT_EQ(control_tag(40), "status_query");
  EXPECT_EQ(control_tag(41), "status");
  // The last message has index 41. An index past it gives an empty tag, yet looking up an empty
  // tag below gives no index.
  EXPECT_EQ(control_tag(42), "");
  EXPECT_EQ(control_name(5), "Heartbeat");
  EXPECT_EQ(control_name(26), "WorkspaceApplied");
  EXPECT_EQ(control_index("workspace_captured"), 36u);
  // Lookup goes by the wire tag "ping". The capitalised form is the name that control_name returns
  // and is not accepted as a tag.
  EXPECT_EQ(control_index("Ping"), std::nullopt);
  EXPECT_EQ(control_index(""), std::nullopt);
  auto samples = control_samples();
  // Other tests rely on this size and order: they pick samples by number, as with 5 for Heartbeat,
  // and pair them with table rows by position.
  ASSERT_EQ(samples.size(), kControlVariants);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].index(), i) << "samples stand in wire order";
    EXPECT_EQ(control_index(control_tag(i)), i);
  }
}

// ---- the reading side, driven by each message's own field table

template <class V>
constexpr std::size_t shortest_sequence() {
  // The position of the first field that may end the sequence equals the number of fields that
  // must come before it: 15 of 21 for Heartbeat. With no such field, all of them are needed.
  // Stopping at the first one is right only while no other kind of field follows it, which
  // FieldTablesMatchTheCatalogue checks.
  constexpr auto specs = msgpack::field_specs<V>();
  for (std::size_t k = 0; k < specs.size(); ++k) {
    if (specs[k].presence == msgpack::Presence::may_end_sequence) return k;
  }
  return specs.size();
}

// Writes chosen fields of a message in its positional form: the tag (as text, or as its index),
// then fields 0 to n-1; fields that a map may leave out are written as nil when `nil_optional`.
// `surplus` nils follow the fields.
template <class V>
Bytes positional(const V& m, std::size_t n, bool tag_as_index, bool nil_optional = false,
                 std::size_t surplus = 0) {
  Bytes out;
  msgpack::Writer w(out);
  // The header counts the tag as well, so 14 Heartbeat fields make an array of 15. Here n must not
  // exceed the field count, or the header would promise more elements than the walk below writes.
  w.array_header(static_cast<std::uint32_t>(n + 1 + surplus));
  if (tag_as_index) {
    w.uint(*control_index(V::kTag));
  } else {
    w.str(V::kTag);
  }
  // The fold visits the fields in table order, and k advances for skipped fields too, so it stays
  // the field's position. The trailing 0 gives both outer branches the same type, int.
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        ((k < n ? (nil_optional && f.presence == msgpack::Presence::may_be_missing
                       ? w.nil()
                       : msgpack::encode(w, m.*(f.member)),
                   0)
                : 0,
          ++k),
         ...);
      },
      V::fields());
  for (std::size_t i = 0; i < surplus; ++i) w.nil();
  return out;
}

// The map form with every key given by its position, in reverse order, and the tag last.
template <class V>
Bytes integer_keys(const V& m) {
  constexpr std::size_t n = msgpack::field_count<V>();
  // Each entry gets its own buffer so that the entries can be written out backwards. Writers are
  // made anew after each emplace_back and not kept, because growth of the vector may move the
  // buffers they refer to. Ping with nonce 7 and ts_ms 300 becomes 83, 01 cd 01 2c, 00 07, then
  // "t" and "ping".
  std::vector<Bytes> entries;
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) {
        ((entries.emplace_back(), msgpack::Writer(entries.back()).uint(k++),
          [&] {
            msgpack::Writer w(entries.back());
            msgpack::encode(w, m.*(f.member));
          }()),
         ...);
      },
      V::fields());
  Bytes out;
  msgpack::Writer w(out);
  w.map_header(static_cast<std::uint32_t>(n + 1));
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) w.raw(*it);
  // With the tag at the end, the reader meets every field before it can know which message they
  // belong to.
  w.str("t");
  w.str(V::kTag);
  return out;
}

// The map form with only the fields a reader requires.
template <class V>
Bytes required_only(const V& m) {
  // The map header must state the entry count, which is known only after the fields have been
  // walked. The body is therefore written to its own buffer and appended behind the header; count
  // starts at 1 for the tag.
  Bytes body;
  msgpack::Writer w(body);
  std::uint32_t count = 1;
  std::apply(
      [&](const auto&... f) {
        ((f.presence == msgpack::Presence::required
              ? (w.str(f.name), msgpack::encode(w, m.*(f.member)), ++count, 0)
              : 0),
         ...);
      },
      V::fields());
  Bytes out;
  msgpack::Writer head(out);
  head.map_header(count);
  head.str("t");
  head.str(V::kTag);
  head.raw(body);
  return out;
}

// What a message reads as when every field that may be absent is absent.
template <class V>
V emptied(V m) {
  // Assigning {} gives the empty value of the member's own type, such as zero, an empty list or
  // nullopt, and not a default written beside the member in the message. The message is taken by
  // value, so the caller's sample stays as it was.
  std::apply(
      [&](const auto&... f) {
        ((f.presence != msgpack::Presence::required ? (void)(m.*(f.member) = {}) : (void)0), ...);
      },
      V::fields());
  return m;
}

void expect_reads(const Bytes& bytes, const Control& want, std::string_view form) {
  auto got = read_control(bytes);
  // A failed ASSERT leaves only this helper, and the calling test goes on. It also keeps *got
  // below from being reached without a value.
  ASSERT_TRUE(got) << control_tag(want) << " " << form << ": " << got.error() << "\n"
                   << testing::hex(bytes);
  EXPECT_TRUE(*got == want) << control_tag(want) << " " << form;
}

void expect_fails(const Bytes& bytes, std::string_view text, std::string_view what) {
  auto got = read_control(bytes);
  ASSERT_FALSE(got) << what << " read, but should fail with: " << text;
  // The whole text is compared, so any rewording of a reader error breaks these tests.
  EXPECT_EQ(got.error(), text) << what;
}

TEST(ControlReader, EveryMessageRoundTrips) {
  for (const Control& m : control_samples()) {
    Bytes bytes = write_control(m);
    expect_reads(bytes, m, "map form");
    auto again = read_control(bytes);
    ASSERT_TRUE(again);
    // Writing the message again and comparing bytes also catches differences that the message's
    // equality operator might not see.
    EXPECT_EQ(write_control(*again), bytes) << control_tag(m);
  }
}

TEST(ControlReader, EveryMessageReadsFromItsOtherForms) {
  for (const Control& sample : control_samples()) {
    std::visit(
        [&](const auto& m) {
          using V = std::decay_t<decltype(m)>;
          constexpr std::size_t n = msgpack::field_count<V>();
          // Samples with an odd index carry their tag as a number and the others as text, so both
          // spellings are covered across the catalogue. Ping, at index 3, is sent as an array that
          // begins with the integer 3.
          const bool by_index = sample.index() % 2 == 1;
          expect_reads(positional(m, n, by_index), m, "positional form");
          expect_reads(integer_keys(m), m, "integer keys");
          expect_reads(required_only(m), Control(emptied(m)), "map with required keys only");
          constexpr std::size_t shortest = shortest_sequence<V>();
          // Fields that a map may omit still need their place in an array, so they are sent as nil
          // here. Together with the cut-off tail, this should read the same as the map with
          // required keys only.
          expect_reads(positional(m, shortest, by_index, true), Control(emptied(m)),
                       "shortest positional form");
          // Every permitted length is tried: 4 and 5 for Hello, and a single round when no field
          // may be dropped.
          for (std::size_t len = shortest; len <= n; ++len) {
            // Fields past the end take their empty values, the ones before keep the sample's.
            V want = m;
            std::size_t k = 0;
            std::apply(
                [&](const auto&... f) {
                  ((k++ >= len ? (void)(want.*(f.member) = {}) : (void)0), ...);
                },
                V::fields());
            expect_reads(positional(m, len, by_index), want, fmt::format("{} elements", len));
          }
          if constexpr (n > 0) {
            // The guard keeps shortest - 1 from wrapping around. The lengths in the error texts
            // leave out the tag: Ping with one field reports length 1 against 2 elements, and with
            // a surplus nil it reports length 3.
            if (shortest > 0) {
              expect_fails(positional(m, shortest - 1, by_index),
                           fmt::format("invalid length {}, expected struct variant Control::{} "
                                       "with {} element{}",
                                       shortest - 1, V::kName, n, n == 1 ? "" : "s"),
                           control_tag(sample));
            }
            expect_fails(positional(m, n, by_index, false, 1),
                         fmt::format("invalid length {}, expected {} element{} in sequence", n + 1,
                                     n, n == 1 ? "" : "s"),
                         control_tag(sample));
          }
        },
        sample);
  }
}

// The variant reading table: field count and shortest positional form of every message.
TEST(ControlReader, FieldTablesMatchTheCatalogue) {
  // Each pair is {field count, shortest form}, and its position is the message's index, so {21,
  // 15} in sixth place is Heartbeat. The numbers are written by hand so that a change to a field
  // table shows up here. A message added without a row would be compared with {0, 0}.
  constexpr std::array<std::pair<int, int>, kControlVariants> table = {{
      {5, 4}, {11, 10}, {3, 3}, {2, 2}, {2, 2}, {21, 15}, {2, 2}, {3, 3},  {11, 6}, {5, 2},
      {1, 1}, {1, 1},   {7, 6}, {3, 3}, {1, 1}, {2, 2},   {3, 3}, {10, 5}, {0, 0},  {2, 1},
      {3, 3}, {7, 7},   {1, 1}, {1, 1}, {2, 2}, {11, 4},  {6, 4}, {3, 3},  {2, 2},  {3, 3},
      {2, 2}, {2, 2},   {1, 1}, {1, 1}, {2, 2}, {1, 1},   {4, 4}, {0, 0},  {1, 1},  {1, 1},
      {0, 0}, {1, 1},
  }};
  auto samples = control_samples();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::visit(
        [&](const auto& m) {
          using V = std::decay_t<decltype(m)>;
          constexpr auto specs = msgpack::field_specs<V>();
          EXPECT_EQ(static_cast<int>(specs.size()), table[i].first) << V::kTag;
          EXPECT_EQ(static_cast<int>(shortest_sequence<V>()), table[i].second) << V::kTag;
          // A field that may end the sequence is followed only by such fields.
          bool tail = false;
          for (const auto& f : specs) {
            if (f.presence == msgpack::Presence::may_end_sequence) tail = true;
            EXPECT_TRUE(!tail || f.presence == msgpack::Presence::may_end_sequence)
                << V::kTag << "." << f.name;
          }
        },
        samples[i]);
  }
}

TEST(ControlReader, HeartbeatFrom15To21Elements) {
  // std::get throws if sample 5 is not a Heartbeat, so this depends on the samples standing in
  // wire order.
  const Heartbeat full = std::get<Heartbeat>(control_samples()[5]);
  for (std::size_t len = 15; len <= 21; ++len) {
    auto got = read_control(positional(full, len, false));
    ASSERT_TRUE(got) << len << ": " << got.error();
    const auto& hb = std::get<Heartbeat>(*got);
    EXPECT_EQ(hb.slots, full.slots);
    EXPECT_EQ(hb.presence_reason, full.presence_reason);
    // These checks work in both directions, so the sample needs a non-empty repos and a non-zero
    // disk_total. As the 21st field, repos arrives only at full length; disk_total is the 17th and
    // is missing at lengths 15 and 16.
    EXPECT_EQ(hb.repos.empty(), len < 21) << len;
    EXPECT_EQ(hb.disk_total == 0, len < 17) << len;
  }
  expect_fails(positional(full, 14, false),
               "invalid length 14, expected struct variant Control::Heartbeat with 21 elements",
               "heartbeat of 14");
}

TEST(ControlReader, OptionalBeforeTheShortestFormMustBePresent) {
  // The fifth field is neither set nor sent, so its default has to equal what the reader fills in
  // for an absent one. With three fields the read fails: a field that a map may omit cannot be cut
  // from an array unless it belongs to the droppable tail.
  const Hello hello{.client_id = "c", .client_version = "v", .proto = {1, 1}};
  expect_reads(positional(hello, 4, false, true), hello, "hello with resume_token nil");
  expect_fails(positional(hello, 3, false),
               "invalid length 3, expected struct variant Control::Hello with 5 elements",
               "hello of 3");
  expect_fails(positional(Error{}, 2, false),
               "invalid length 2, expected struct variant Control::Error with 3 elements",
               "error of 2");
  expect_fails(positional(JobSubmit{}, 5, false),
               "invalid length 5, expected struct variant Control::JobSubmit with 11 elements",
               "job_submit of 5");
}

}  // namespace
}  // namespace merovane::proto::control
