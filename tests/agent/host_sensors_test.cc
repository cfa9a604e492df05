/*
 * Checks how text from the host becomes values: the output of date as a weekday and minute, the
 * trimmed output of a command, sensor files, hwmon file names, and plain numbers. Tables pair many
 * inputs with the wanted result, where nullopt means that the text is refused. Other tests run
 * real programs or read files from a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "agent/host/sensors.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::host {
namespace {


using merovane::testing::TempDir;

TEST(OwnerClock, ReadsDateOutput) {
  struct Case {
    const char* text;
    std::optional<OwnerClock> want;
  };
  // The minute counts from midnight: "7 23 59" gives 23 * 60 + 59 = 1439. Leading blanks, plus
  // signs and words after the third number are accepted, so "+5 +1 +2" gives 62.
  const Case cases[] = {
      {"7 23 59", OwnerClock{7, 1439}},
      {"1 00 00", OwnerClock{1, 0}},
      {"3 09 30\n", OwnerClock{3, 570}},
      {"  +5 +1 +2 extra words", OwnerClock{5, 62}},
      {"0 10 00", std::nullopt},
      {"8 10 00", std::nullopt},
      {"3 24 00", std::nullopt},
      {"3 10 60", std::nullopt},
      {"3 10", std::nullopt},
      {"3 -1 00", std::nullopt},
      {"300 10 00", std::nullopt},
      {"Wed 10 00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_owner_clock(c.text), c.want) << c.text;
  }
}

TEST(OwnerClock, RunsDateOnThisHost) {
  auto clock = owner_clock();
  ASSERT_TRUE(clock.has_value());
  // The real time is unknown to the test, so only the ranges are checked.
  EXPECT_GE(clock->weekday, 1);
  EXPECT_LE(clock->weekday, 7);
  EXPECT_LT(clock->minute, 1440);
}

TEST(RunCapture, TrimsOutputAndRefusesFailures) {
  // The doubled backslashes reach printf as escapes, which it turns into newlines. Blanks at both
  // ends go and the inner one stays.
  EXPECT_EQ(run_capture("printf", {"  two words \\n\\n"}), "two words");
  // Byte 0xFF is never valid UTF-8 and comes back as the replacement character U+FFFD.
  EXPECT_EQ(run_capture("printf", {"\\377ok"}), "\xEF\xBF\xBDok");
  // Output that is empty after trimming counts as no answer, even though the program succeeded.
  EXPECT_EQ(run_capture("printf", {"   "}), std::nullopt);
  EXPECT_EQ(run_capture("sh", {"-c", "echo out; exit 3"}), std::nullopt);
  EXPECT_EQ(run_capture("sh", {"-c", "kill -9 $$"}), std::nullopt);
  EXPECT_EQ(run_capture("merovane-no-such-program", {}), std::nullopt);
  // Standard input is the null device: a reader sees end of file at once.
  EXPECT_EQ(run_capture("sh", {"-c", "cat; echo done"}), "done");
}

TEST(ReadNumberFile, PositiveNumbersOnly) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The whole text must be one finite number above zero, blanks around it aside: "12 C" is
  // refused, not read as 12.
  const Case cases[] = {
      {"45000\n", 45000.0}, {"  85.5 ", 85.5}, {"+3", 3.0},      {"1e3", 1000.0},
      {"0", std::nullopt},  {"-5", std::nullopt}, {"", std::nullopt}, {"12 C", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_number_file(dir.write("n", c.text)), c.want) << c.text;
  }
  EXPECT_EQ(read_number_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_number_file(dir.path()), std::nullopt);  // a directory in the file's place
}

TEST(HwmonSensorIndex, TempInputNamesOnly) {
  EXPECT_EQ(hwmon_sensor_index("temp1_input"), "1");
  EXPECT_EQ(hwmon_sensor_index("temp12_input"), "12");
  // A name without digits still matches and gives an empty index, which differs from the nullopt
  // of a name that is no temperature input.
  EXPECT_EQ(hwmon_sensor_index("temp_input"), "");
  EXPECT_EQ(hwmon_sensor_index("temp1_crit"), std::nullopt);
  EXPECT_EQ(hwmon_sensor_index("temp1a_input"), std::nullopt);
  EXPECT_EQ(hwmon_sensor_index("in1_input"), std::nullopt);
  EXPECT_EQ(hwmon_sensor_index("temp1_input.bak"), std::nullopt);
  EXPECT_EQ(hwmon_sensor_index("tem_input"), std::nullopt);
}

TEST(NumberText, DecimalAndFloat) {
  EXPECT_EQ(parse_decimal<std::uint32_t>("42"), 42u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+42"), 42u);
  EXPECT_EQ(parse_decimal<std::uint32_t>("++42"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("+"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>("-1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint32_t>(" 1"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255u);
  // The target type sets the range: 256 is refused, not wrapped to 0.
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);

  EXPECT_EQ(parse_float("2.00"), 2.0);
  EXPECT_EQ(parse_float("-0.5"), -0.5);
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_EQ(parse_float("+1e2"), 100.0);
  // Unlike the integers, a float out of range is not refused: too large gives infinity and too
  // small gives zero.
  EXPECT_EQ(parse_float("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_float("1e-999"), 0.0);
  EXPECT_EQ(parse_float("abc"), std::nullopt);
  EXPECT_EQ(parse_float(""), std::nullopt);
  EXPECT_EQ(parse_float("+-1"), std::nullopt);
  EXPECT_EQ(parse_float("1.0 "), std::nullopt);
  EXPECT_EQ(parse_float("0x1p3"), std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::host
