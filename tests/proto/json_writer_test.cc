/*
 * Checks the text that json_f64 gives for doubles and the text that a chained JsonWriter builds
 * up.
 */
#include "proto/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace merovane::proto {
namespace {

TEST(JsonF64, FormatTable) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation runs from 1e-5 up to just below 1e16; 9999999999999998.0 is the last double
  // before that bound. Outside it an exponent is used, without a forced ".0". JSON has no infinity
  // or NaN, hence null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {-1e20, "-1e+20"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_f64(c.value), c.text) << c.value;
}

TEST(JsonWriter, CompactObjectsArraysAndEscapes) {
  JsonWriter w;
  w.begin_object()
      .key("a").value("x\"\\\n\t\x01\x1f\xc3\xa9")
      .key("b").begin_array().value(1).value(-2).value(true).null().end_array()
      .key("c").begin_object().end_object()
      .key("d").value(std::optional<std::uint64_t>{})
      .key("e").value(std::optional<std::uint64_t>{7})
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"a\":\"x\\\"\\\\\\n\\t\\u0001\\u001f\xc3\xa9\",\"b\":[1,-2,true,null],\"c\":{},"
            "\"d\":null,\"e\":7}");
}

}  // namespace
}  // namespace merovane::proto
