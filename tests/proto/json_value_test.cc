/*
 * Checks JSON parsing, compact and pretty writing, and the reading of a parsed value as a record
 * of named fields. Text goes through parse into a Value tree, which is then either written back
 * and compared as text, or handed to a RecordReader with a key list and a policy for unknown keys.
 * A failed field read does not stop the calls after it; the message is collected from error() at
 * the end.
 */
#include "proto/json/value.h"

#include <array>

#include <gtest/gtest.h>

#include "proto/json/record.h"

namespace merovane::proto::json {
namespace {

TEST(JsonValue, KeepsRepeatedKeysAndNumberKinds) {
  auto v = parse(R"({"a":1,"a":-2,"b":1.50,"c":18446744073709551616,"d":-0})");
  ASSERT_TRUE(v) << v.error();
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].value.kind, Value::Kind::kUnsigned);
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::kNegative);
  EXPECT_EQ(v->members[1].value.negative_number, -2);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::kFloat);
  EXPECT_EQ(v->members[2].value.text, "1.50");
  EXPECT_EQ(v->members[3].value.kind, Value::Kind::kFloat);  // past 64 bits
  EXPECT_EQ(v->members[4].value.kind, Value::Kind::kNegative);
  std::string out;
  write_compact(out, *v);
  // Floats go out as the text they were read from, so 1.50 keeps its zero and 2^64 keeps all its
  // digits. The -0, held as kNegative, comes back as plain 0.
  EXPECT_EQ(out, R"({"a":1,"a":-2,"b":1.50,"c":18446744073709551616,"d":0})");
}

TEST(JsonValue, RefusesWhatIsNotOneValue) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", " \n"},
      {"trailing junk", "{} x"},
      {"two values", "1 2"},
      {"comment", "{} // c"},
      {"bad utf8 in string", "\"\xff\""},
      {"overlong utf8", "\"\xc0\xaf\""},
      {"bare non-ascii", "\xc3\xa9"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.text)) << c.name;
  EXPECT_TRUE(parse(" {} \r\n\t"));
  // The same two bytes that are refused bare in the table are accepted between quotes.
  EXPECT_TRUE(parse("\"\xc3\xa9\""));
}

TEST(JsonValue, PrettyLayout) {
  auto v = parse(R"({"a":{},"b":[],"c":[1,"x\u0001"],"d":{"e":null}})");
  ASSERT_TRUE(v);
  std::string out;
  write_pretty(out, *v);
  // Empty containers stay on one line, filled ones indent by two spaces a level, and no newline
  // follows the last brace.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"x\\u0001\"\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
}

// A key's position here is the index passed to the read calls and also its place in the array
// form: [5,"x"] gives n = 5 and t = "x".
constexpr std::array<std::string_view, 3> kKeys = {"n", "t", "l"};

TEST(JsonRecord, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    UnknownKeys unknown;
    const char* error;  // empty: reads
  };
  // kSkip lets z pass but still refuses a repeated n, even with equal values. Numbers are judged
  // by their spelling, so 1e3 is no u32 although it equals 1000.
  const Case cases[] = {
      {R"({"t":"x","n":5})", UnknownKeys::kRefuse, ""},
      {R"([5,"x"])", UnknownKeys::kRefuse, ""},
      {R"([5])", UnknownKeys::kRefuse, "missing field `t`"},
      {R"([5,"x",[],1])", UnknownKeys::kRefuse,
       "invalid length 4, expected struct R with 3 elements"},
      {R"({"n":5,"t":"x","z":1})", UnknownKeys::kRefuse,
       "unknown field `z`, expected one of `n`, `t`, `l`"},
      {R"({"n":5,"t":"x","z":1})", UnknownKeys::kSkip, ""},
      {R"({"n":5,"t":"x","n":5})", UnknownKeys::kSkip, "duplicate field `n`"},
      {R"({"n":-1,"t":"x"})", UnknownKeys::kSkip, "invalid value: integer `-1`, expected u32"},
      {R"({"n":1.0,"t":"x"})", UnknownKeys::kSkip,
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"n":1e3,"t":"x"})", UnknownKeys::kSkip,
       "invalid type: floating point `1e3`, expected u32"},
      {R"({"n":"5","t":"x"})", UnknownKeys::kSkip,
       "invalid type: string \"5\", expected u32"},
      {R"({"n":4294967296,"t":"x"})", UnknownKeys::kSkip,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"n":null,"t":"x"})", UnknownKeys::kSkip, "invalid type: null, expected u32"},
      {R"({"n":1,"t":"x","l":[1]})", UnknownKeys::kSkip,
       "invalid type: integer `1`, expected a string"},
      {R"(7)", UnknownKeys::kSkip, "invalid type: integer `7`, expected struct R"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    RecordReader r(*v, kKeys, c.unknown, "struct R");
    r.u32(0, Need::kRequired);
    r.text(1, Need::kRequired);
    // Being kDefault, l may be absent, so [5,"x"] reads while [5] fails on the required t.
    r.text_list(2, Need::kDefault);
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, UnknownMembersKeptInOrder) {
  auto v = parse(R"({"z":[1,{"q":2}],"n":1,"t":"x","y":null})");
  ASSERT_TRUE(v);
  RecordReader r(*v, kKeys, UnknownKeys::kSkip, "struct R");
  // Input order is kept, z before y, and q is not listed because it lies inside the value of z.
  auto unknown = r.unknown();
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].key, "z");
  EXPECT_EQ(unknown[1].key, "y");
}

}  // namespace
}  // namespace merovane::proto::json
