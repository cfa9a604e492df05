// The workspace sub-records and the admission mode, read from one decoded value each.

#include "proto/control/workspace_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/proto/msgpack_builder.h"

namespace merovane::proto::control {
namespace {

using testing::Mp;

// Two stages run in order: the bytes are parsed into one value, then that value is decoded into a
// value-initialised T. A failure in either comes back as its bare text, so callers compare wording
// without learning which stage refused. T must be default-constructible, and fields the input
// leaves out keep what the decoder or T's defaults give them.
template <class T>
tl::expected<T, std::string> read_as(const Mp& bytes) {
  auto value = msgpack::parse(std::span<const std::uint8_t>(bytes));
  if (!value) return tl::unexpected(value.error().text);
  T out{};
  if (auto st = msgpack::decode(*value, out); !st) return tl::unexpected(st.error().text);
  return out;
}

// The text must match exactly, so a changed word in a decoder message fails here. ASSERT_FALSE
// returns from this helper before `got.error()` is touched, since reading the error of a result
// that holds a value is undefined; the calling test still goes on to its next case.
template <class T>
void expect_refused(const Mp& bytes, std::string_view text) {
  auto got = read_as<T>(bytes);
  ASSERT_FALSE(got) << "read, want: " << text;
  EXPECT_EQ(got.error(), text);
}

TEST(WorkspaceRecords, Writer) {
  // Structs are written as maps keyed by field name, not as positional arrays, although the reader
  // takes both forms.
  EXPECT_EQ(msgpack::encode_to_bytes(CacheEnvRow{.key = "K", .value = "v"}),
            (std::vector<std::uint8_t>{0x82, 0xa3, 0x6b, 0x65, 0x79, 0xa1, 0x4b, 0xa5, 0x76, 0x61,
                                       0x6c, 0x75, 0x65, 0xa1, 0x76}));
  EXPECT_EQ(msgpack::encode_to_bytes(std::vector<ParityProbe>{}),
            (std::vector<std::uint8_t>{0x90}));
  auto step = msgpack::encode_to_bytes(PrepareStep{.name = "a", .run = {"make"}});
  // 0x85 is a MessagePack map header for five entries. Only `name` and `run` are set here, so the
  // writer must emit unset fields too instead of dropping them.
  EXPECT_EQ(step.front(), 0x85);
  EXPECT_EQ(msgpack::encode_to_bytes(ParityAnswer{.name = "a"}).front(), 0x82);
  // A mode is written as a plain string, with no map around it.
  EXPECT_EQ(msgpack::encode_to_bytes(Admission::paused),
            (std::vector<std::uint8_t>{0xa6, 'p', 'a', 'u', 's', 'e', 'd'}));
}

TEST(WorkspaceRecords, RoundTrip) {
  const PrepareStep step{
      .name = "deps", .cwd = "sub", .run = {"make"}, .fingerprint = {"a", "b"}, .tool = "make"};
  auto got = read_as<PrepareStep>(Mp().raw(msgpack::encode_to_bytes(step)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, step);
  // `answer` stays unset, which checks that an absent value survives the trip as absent and does
  // not turn into an empty one.
  const ParityAnswer none{.name = "fmt"};
  auto answer = read_as<ParityAnswer>(Mp().raw(msgpack::encode_to_bytes(none)));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, none);
  auto empty = read_as<std::vector<ParityProbe>>(Mp().array(0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(WorkspaceRecords, Defaults) {
  auto step =
      read_as<PrepareStep>(Mp().map(2).str("name").str("deps").str("run").array(1).str("make"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(*step, (PrepareStep{.name = "deps", .run = {"make"}}));
  // Positional form follows declaration order: name, cwd, run, fingerprint, tool. The nil holds
  // cwd's place and reads as unset, and the two trailing elements may be left off.
  step = read_as<PrepareStep>(Mp().array(3).str("deps").nil().array(1).str("make"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(*step, (PrepareStep{.name = "deps", .run = {"make"}}));
  // `run` has to be present but may be empty.
  step = read_as<PrepareStep>(Mp().array(4).str("deps").str("d").array(0).array(1).str("f"));
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(*step, (PrepareStep{.name = "deps", .cwd = "d", .fingerprint = {"f"}}));
  auto answer = read_as<ParityAnswer>(Mp().array(1).str("fmt"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ParityAnswer{.name = "fmt"});
  answer = read_as<ParityAnswer>(Mp().map(2).str("name").str("fmt").str("answer").nil());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ParityAnswer{.name = "fmt"});
  // An unknown key is passed over together with its nested value, and the fields after it are
  // still read.
  auto row = read_as<CacheEnvRow>(
      Mp().map(3).str("key").str("K").str("note").array(1).nil().str("value").str("v"));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, (CacheEnvRow{.key = "K", .value = "v"}));
  // Keys may be field indexes: 0 is `key`, 1 is `value`. Index 2 is past the last field and is
  // ignored like an unknown name.
  row = read_as<CacheEnvRow>(Mp().map(3).fix(0).str("K").fix(1).str("v").fix(2).nil());
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, (CacheEnvRow{.key = "K", .value = "v"}));
  // Binary data serves as a field name and as a string value, and an index may also come in the
  // 64-bit encoding.
  row = read_as<CacheEnvRow>(Mp().map(2).bin("key").str("K").u64(1).bin("v"));
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, (CacheEnvRow{.key = "K", .value = "v"}));
}

TEST(WorkspaceRecords, Refusals) {
  expect_refused<PrepareStep>(Mp().map(1).str("name").str("deps"), "missing field `run`");
  // `run` is missing as well, but the refusal names the first required field in declaration order.
  expect_refused<PrepareStep>(Mp().map(1).str("cwd").nil(), "missing field `name`");
  expect_refused<PrepareStep>(Mp().array(0),
                              "invalid length 0, expected struct PrepareStep with 5 elements");
  // The reported length is the position of the first required element that is absent, not the
  // count received. With one element, cwd at index 1 can default, so the failure falls on run at
  // index 2.
  expect_refused<PrepareStep>(Mp().array(1).str("deps"),
                              "invalid length 2, expected struct PrepareStep with 5 elements");
  // With too many elements the number is the real count, and the wording differs from the
  // too-short case.
  expect_refused<PrepareStep>(Mp().array(6).str("a").nil().array(0).array(0).nil().nil(),
                              "invalid length 6, expected 5 elements in sequence");
  expect_refused<PrepareStep>(Mp().fix(1),
                              "invalid type: integer `1`, expected struct PrepareStep");
  expect_refused<PrepareStep>(Mp().map(2).str("name").str("a").str("run").str("make"),
                              "invalid type: string \"make\", expected a sequence");
  expect_refused<ParityAnswer>(Mp().array(0),
                               "invalid length 0, expected struct ParityAnswer with 2 elements");
  expect_refused<ParityAnswer>(Mp().array(3).str("a").nil().nil(),
                               "invalid length 3, expected 2 elements in sequence");
  expect_refused<ParityAnswer>(Mp().str("a"),
                               "invalid type: string \"a\", expected struct ParityAnswer");
  // `probe` is required, so one element is too few here, while a one-element ParityAnswer is
  // accepted.
  expect_refused<ParityProbe>(Mp().array(1).str("fmt"),
                              "invalid length 1, expected struct ParityProbe with 2 elements");
  expect_refused<ParityProbe>(Mp().array(3).str("fmt").array(0).nil(),
                              "invalid length 3, expected 2 elements in sequence");
  expect_refused<ParityProbe>(Mp().map(2).str("name").str("fmt").str("probe").str("cargo fmt"),
                              "invalid type: string \"cargo fmt\", expected a sequence");
  expect_refused<ParityProbe>(Mp().map(1).str("probe").array(0), "missing field `name`");
  expect_refused<ParityProbe>(Mp().nil(), "invalid type: unit value, expected struct ParityProbe");
  // A repeated field is refused; neither the first nor the last value wins.
  expect_refused<CacheEnvRow>(
      Mp().map(3).str("key").str("K").str("key").str("L").str("value").str("v"),
      "duplicate field `key`");
  expect_refused<CacheEnvRow>(Mp().map(2).str("key").str("K").nfix(-1).str("v"),
                              "invalid type: integer `-1`, expected field identifier");
  // The integer's encoding matters, not just its value: 1 as a 16-bit integer is refused, though
  // the fixed and 64-bit forms of 1 name a field.
  expect_refused<CacheEnvRow>(Mp().map(2).str("key").str("K").u16(1).str("v"),
                              "invalid type: integer `1`, expected field identifier");
  expect_refused<CacheEnvRow>(Mp().map(1).str("key").str("K"), "missing field `value`");
  // Binary data passes as a string only if it is valid UTF-8, which a lone 0xff is not.
  expect_refused<CacheEnvRow>(Mp().map(2).str("key").bin("\xff").str("value").str("v"),
                              "invalid value: byte array, expected a string");
  expect_refused<CacheEnvRow>(Mp().map(2).str("key").fix(1).str("value").str("v"),
                              "invalid type: integer `1`, expected a string");
  // The header promises two elements and the bytes end after one, so the input itself is cut short
  // and no field length is reported.
  expect_refused<CacheEnvRow>(Mp().array(2).str("K"),
                              "IO error while reading marker: failed to fill whole buffer");
  expect_refused<CacheEnvRow>(Mp().bin("x"),
                              "invalid type: byte array, expected struct CacheEnvRow");
  expect_refused<std::vector<CacheEnvRow>>(Mp().map(0), "invalid type: map, expected a sequence");
  // One bad element refuses the whole list, and the message does not say which element it was.
  expect_refused<std::vector<ParityAnswer>>(
      Mp().array(2).array(1).str("a").array(0),
      "invalid length 0, expected struct ParityAnswer with 2 elements");
}

TEST(Admission, Forms) {
  // All these forms mean drain: the bare name, or a one-entry map whose key is the name or the
  // variant index (1, counting from open at 0) and whose payload is nil or an empty map.
  for (const Mp& form :
       {Mp().str("drain"), Mp().map(1).str("drain").nil(), Mp().map(1).str("drain").map(0),
        Mp().map(1).fix(1).nil(), Mp().map(1).bin("drain").map(0), Mp().map(1).u8(1).nil(),
        Mp().map(1).u64(1).nil()}) {
    auto got = read_as<Admission>(form);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Admission::drain);
  }
  EXPECT_EQ(msgpack::enum_name(Admission::open), "open");
  EXPECT_EQ(msgpack::enum_name(Admission::paused), "paused");
  expect_refused<Admission>(Mp().map(1).str("drain").fix(1),
                            "invalid type: integer `1`, expected unit");
  // Only an empty map counts as unit; one entry is enough to refuse it.
  expect_refused<Admission>(Mp().map(1).str("drain").map(1).nil().nil(),
                            "invalid type: map, expected unit");
  // Binary is accepted as the map key above but not as the bare form.
  expect_refused<Admission>(Mp().bin("drain"), "invalid type: byte array, expected string or map");
  expect_refused<Admission>(Mp().str("Open"),
                            "unknown variant `Open`, expected one of `open`, `drain`, `paused`");
  // The key is bad too, but the value after it is missing, and the cut-short input is what gets
  // reported.
  expect_refused<Admission>(Mp().map(1).bin("dr\xff"),
                            "IO error while reading marker: failed to fill whole buffer");
  // With the payload present the name itself is judged, and its invalid byte shows in the message
  // as U+FFFD, the three bytes ef bf bd.
  expect_refused<Admission>(
      Mp().map(1).bin("dr\xff").nil(),
      "unknown variant `dr\xef\xbf\xbd`, expected one of `open`, `drain`, `paused`");
  expect_refused<Admission>(Mp().map(1).fix(7).nil(),
                            "invalid value: integer `7`, expected variant index 0 <= i < 3");
  // The 32-bit encoding is refused, although 8-bit and 64-bit encodings of the same index are
  // read.
  expect_refused<Admission>(Mp().map(1).u32(1).nil(),
                            "invalid type: integer `1`, expected variant identifier");
  expect_refused<Admission>(Mp().map(1).nfix(-1).nil(),
                            "invalid type: integer `-1`, expected variant identifier");
  expect_refused<Admission>(Mp().map(0), "invalid value: map, expected map with a single key");
  // An index is understood only as a map key, never bare.
  expect_refused<Admission>(Mp().fix(1), "invalid type: integer `1`, expected string or map");
  expect_refused<Admission>(Mp().array(1).str("drain"),
                            "invalid type: sequence, expected string or map");
}

}  // namespace
}  // namespace merovane::proto::control
