// The knob verbs' argument grammar: whole, case-sensitive, untrimmed, split at the first "=".
#include <gtest/gtest.h>

#include "agent/verbs/knob_verbs.h"

namespace merovane::agent::verbs {
namespace {

using core::config::KnobValue;

// Taking std::int64_t widens the int literals in the tables before the braces see them, so an
// expected number has the same type as one parsed over the full 64-bit range.
KnobValue num(std::int64_t n) { return KnobValue{n}; }

// Pins both ends of the signed 64-bit range: 9223372036854775807 parses, and one more gives no
// value instead of wrapping or being clamped. One leading sign is accepted, but a sign alone or a
// doubled one is refused.
TEST(KnobArgs, Numbers) {
  struct Case {
    const char* text;
    // Empty means the text must be refused, which stays distinct from a parsed 0.
    std::optional<std::int64_t> want;
  };
  // Leading zeros do not change the base: "04" is decimal 4, while "0x10" is refused whole, not
  // read as 0 up to the x.
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"04", 4},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"4x", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"++4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_knob_number(c.text), c.want) << c.text;
}

// Checks the group, name and value each argument turns into, and that a number out of range is
// refused, not clamped: slots takes 1 and 16 but not 0 or 17.
TEST(KnobArgs, Grammars) {
  struct Case {
    const char* verb;
    const char* arg;
    std::optional<Knob> want;
  };
  // Short and full gc names must reach the same knob: "floor=25" and "disk_floor_gb=25" both give
  // disk_floor_gb, but the in-between "floor_gb" is refused. In "slots=4=4" the value is "4=4",
  // which is no number.
  const Case cases[] = {
      {"capacity", "slots=4", Knob{"capacity", "slots", num(4)}},
      {"capacity", "slots=+4", Knob{"capacity", "slots", num(4)}},
      {"capacity", "slots=04", Knob{"capacity", "slots", num(4)}},
      {"capacity", "slots=1", Knob{"capacity", "slots", num(1)}},
      {"capacity", "slots=16", Knob{"capacity", "slots", num(16)}},
      {"capacity", "slots=0", std::nullopt},
      {"capacity", "slots=17", std::nullopt},
      {"capacity", "slots=-1", std::nullopt},
      {"capacity", "slots=", std::nullopt},
      {"capacity", "SLOTS=4", std::nullopt},
      {"capacity", "slots =4", std::nullopt},
      {"capacity", "slots= 4", std::nullopt},
      {"capacity", "slots=4x", std::nullopt},
      {"capacity", "slots=4=4", std::nullopt},
      {"capacity", "slots", std::nullopt},
      {"capacity", "4", std::nullopt},
      {"gc", "on", Knob{"gc", "enabled", KnobValue{true}}},
      {"gc", "off", Knob{"gc", "enabled", KnobValue{false}}},
      {"gc", "floor=25", Knob{"gc", "disk_floor_gb", num(25)}},
      {"gc", "target=5000", Knob{"gc", "disk_target_gb", num(5000)}},
      {"gc", "self_cap=100", Knob{"gc", "self_cap_gb", num(100)}},
      {"gc", "self_cap=+0100", Knob{"gc", "self_cap_gb", num(100)}},
      {"gc", "disk_floor_gb=25", Knob{"gc", "disk_floor_gb", num(25)}},
      {"gc", "disk_target_gb=5000", Knob{"gc", "disk_target_gb", num(5000)}},
      {"gc", "self_cap_gb=70", Knob{"gc", "self_cap_gb", num(70)}},
      {"gc", "disk_floor_gb=24", std::nullopt},
      {"gc", "floor_gb=30", std::nullopt},
      {"gc", "floor=24", std::nullopt},
      {"gc", "floor=5001", std::nullopt},
      {"gc", "size=100", std::nullopt},
      {"gc", "On", std::nullopt},
      {"gc", " on", std::nullopt},
      {"gc", "enabled=true", std::nullopt},
      {"gc", "floor=", std::nullopt},
      {"presence", "auto", Knob{"presence", "policy", KnobValue{std::string("auto")}}},
      {"presence", "share", Knob{"presence", "policy", KnobValue{std::string("share")}}},
      {"presence", "strict", Knob{"presence", "policy", KnobValue{std::string("strict")}}},
      {"presence", "ignore", Knob{"presence", "policy", KnobValue{std::string("ignore")}}},
      {"presence", "Share", std::nullopt},
      {"presence", "auto ", std::nullopt},
      {"presence", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // As a string_view, the comparisons below look at the characters; on the const char* they
    // would compare addresses.
    std::string_view verb = c.verb;
    // Any verb other than capacity or gc falls through to the presence parser, so rows for a new
    // verb need a branch here first.
    std::optional<Knob> got = verb == "capacity" ? parse_capacity_arg(c.arg)
                              : verb == "gc"     ? parse_gc_arg(c.arg)
                                                 : parse_presence_arg(c.arg);
    EXPECT_EQ(got, c.want) << c.verb << " " << c.arg;
  }
}

}  // namespace
}  // namespace merovane::agent::verbs
