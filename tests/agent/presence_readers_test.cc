#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/host/meminfo.h"
#include "agent/presence/readers.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::presence {
namespace {

namespace fs = std::filesystem;

using FakeRoot = merovane::testing::TempDir;

TEST(PresenceReaders, Meminfo) {
  FakeRoot t;
  EXPECT_EQ(host::read_meminfo(t.path(), "MemTotal"), std::nullopt);  // no file
  t.write("proc/meminfo",
          "MemTotal: 512 kB\r\n"
          "MemFree:        100 kB\n"
          "MemAvailable:+7\n"
          "Bad: 12x kB\n"
          "Bad: 13 kB\n"
          "Empty:\n"
          "Huge: 18446744073709551616 kB\n"
          "Last: 9");
  struct Case {
    const char* key;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"MemTotal", 512},       {"MemFree", 100},      {"MemAvailable", 7},
      {"Mem", std::nullopt},   {"MemTotal:", std::nullopt}, {"Bad", std::nullopt},
      {"Empty", std::nullopt}, {"Huge", std::nullopt}, {"Last", 9},
      {"Missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host::read_meminfo(t.path(), c.key), c.want) << c.key;
}

TEST(PresenceReaders, Loadavg) {
  FakeRoot t;
  EXPECT_EQ(read_loadavg(t.path()), 0.0);
  t.write("proc/loadavg", "1.25 0.80 0.50 2/345 6789\n");
  EXPECT_EQ(read_loadavg(t.path()), 1.25);
  t.write("proc/loadavg", "");
  EXPECT_EQ(read_loadavg(t.path()), 0.0);
  t.write("proc/loadavg", "busy 1 2\n");
  EXPECT_EQ(read_loadavg(t.path()), 0.0);
  // The real machine's file reads as a number.
  EXPECT_GE(read_loadavg(), 0.0);
}

TEST(PresenceReaders, PressureLevels) {
  FakeRoot t;
  EXPECT_EQ(read_psi_cpu(t.path()), std::nullopt);  // a kernel without pressure files
  EXPECT_EQ(read_psi_memory(t.path()), std::nullopt);
  auto psi = [](const std::string& avg10) {
    return "some avg10=" + avg10 + " avg60=0.00 avg300=0.00 total=1\n"
           "full avg10=99.00 avg60=0.00 avg300=0.00 total=1\n";
  };
  struct Case {
    std::string file;
    std::optional<std::uint32_t> cpu, memory;
  };
  const Case cases[] = {
      {psi("0.00"), 0, 0},
      {psi("0.49"), 0, 0},
      {psi("0.50"), 0, 1},
      {psi("2.00"), 0, 2},
      {psi("9.99"), 0, 2},
      {psi("10.00"), 0, 4},
      {psi("24.99"), 0, 4},
      {psi("25.00"), 1, 4},
      {psi("50.00"), 2, 4},
      {psi("x"), std::nullopt, std::nullopt},
      {"some avg60=1.00 total=3\n", std::nullopt, std::nullopt},
      {"full avg10=80.00\nsome avg10=30.00\nsome avg10=90.00\n", 1, 4},
      {"something avg10=90.00\nsome  total=1 avg10=60.0\n", 2, 4},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    t.write("proc/pressure/cpu", c.file);
    t.write("proc/pressure/memory", c.file);
    EXPECT_EQ(read_psi_cpu(t.path()), c.cpu) << c.file;
    EXPECT_EQ(read_psi_memory(t.path()), c.memory) << c.file;
  }
}

TEST(PresenceReaders, ThermalZones) {
  FakeRoot t;
  const fs::path dir = t.path() / "sys/class/thermal";
  EXPECT_EQ(thermal_zone_ratio(dir), std::nullopt);  // unreadable directory
  t.mkdir("sys/class/thermal");
  EXPECT_EQ(thermal_zone_ratio(dir), std::nullopt);

  // Trip point 0's type file is missing: no ratio from this zone at all.
  t.write("sys/class/thermal/thermal_zone0/temp", "99000\n");
  t.write("sys/class/thermal/thermal_zone0/trip_point_1_type", "critical\n");
  t.write("sys/class/thermal/thermal_zone0/trip_point_1_temp", "100000\n");
  EXPECT_EQ(thermal_zone_ratio(dir), std::nullopt);

  // "hot" at 90 then "critical" at 100: the critical one is the limit.
  t.write("sys/class/thermal/thermal_zone1/temp", "50000\n");
  t.write("sys/class/thermal/thermal_zone1/trip_point_0_type", "hot\n");
  t.write("sys/class/thermal/thermal_zone1/trip_point_0_temp", "90000\n");
  t.write("sys/class/thermal/thermal_zone1/trip_point_1_type", "critical\n");
  t.write("sys/class/thermal/thermal_zone1/trip_point_1_temp", "100000\n");
  EXPECT_DOUBLE_EQ(*thermal_zone_ratio(dir), 0.5);

  // Only "hot" points: the first counts; a point whose temperature is unreadable is passed over.
  t.write("sys/class/thermal/thermal_zone2/temp", "60000\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_0_type", "passive\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_0_temp", "10000\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_1_type", "hot\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_1_temp", "0\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_2_type", "hot\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_2_temp", "80000\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_3_type", "hot\n");
  t.write("sys/class/thermal/thermal_zone2/trip_point_3_temp", "40000\n");
  EXPECT_DOUBLE_EQ(*thermal_zone_ratio(dir), 0.75);  // the largest zone

  // A zone without a temperature, and entries that are not zones, count for nothing.
  t.write("sys/class/thermal/thermal_zone3/trip_point_0_type", "critical\n");
  t.write("sys/class/thermal/thermal_zone3/trip_point_0_temp", "1\n");
  t.write("sys/class/thermal/cooling_device0/temp", "99000\n");
  t.write("sys/class/thermal/cooling_device0/trip_point_0_type", "critical\n");
  t.write("sys/class/thermal/cooling_device0/trip_point_0_temp", "1000\n");
  EXPECT_DOUBLE_EQ(*thermal_zone_ratio(dir), 0.75);

  // Points past 15 are never read.
  t.write("sys/class/thermal/thermal_zone4/temp", "90000\n");
  for (int i = 0; i < 16; ++i) {
    t.write("sys/class/thermal/thermal_zone4/trip_point_" + std::to_string(i) + "_type", "active");
    t.write("sys/class/thermal/thermal_zone4/trip_point_" + std::to_string(i) + "_temp", "1000");
  }
  t.write("sys/class/thermal/thermal_zone4/trip_point_16_type", "critical");
  t.write("sys/class/thermal/thermal_zone4/trip_point_16_temp", "1000");
  EXPECT_DOUBLE_EQ(*thermal_zone_ratio(dir), 0.75);
}

TEST(PresenceReaders, HwmonSensorsByName) {
  FakeRoot t;
  const fs::path dir = t.path() / "sys/class/hwmon";
  EXPECT_EQ(hwmon_ratio(dir), std::nullopt);

  // An nvme monitor is ignored even with a crit file.
  t.write("sys/class/hwmon/hwmon0/name", "nvme\n");
  t.write("sys/class/hwmon/hwmon0/temp1_input", "99000\n");
  t.write("sys/class/hwmon/hwmon0/temp1_crit", "100000\n");
  EXPECT_EQ(hwmon_ratio(dir), std::nullopt);

  // coretemp: input 85, no crit, max 100.
  t.write("sys/class/hwmon/hwmon1/name", "coretemp\n");
  t.write("sys/class/hwmon/hwmon1/temp1_input", "85\n");
  t.write("sys/class/hwmon/hwmon1/temp1_max", "100\n");
  EXPECT_DOUBLE_EQ(*hwmon_ratio(dir), 0.85);
  EXPECT_EQ(thermal_level_of(*hwmon_ratio(dir)), 1);

  // crit wins over max; "temp_input" (no digits) is a sensor too; the largest ratio counts.
  t.write("sys/class/hwmon/hwmon2/name", "k10temp");
  t.write("sys/class/hwmon/hwmon2/temp_input", "45000");
  t.write("sys/class/hwmon/hwmon2/temp_crit", "50000");
  t.write("sys/class/hwmon/hwmon2/temp_max", "45000");
  t.write("sys/class/hwmon/hwmon2/temp3_input", "0");  // not positive: skipped
  t.write("sys/class/hwmon/hwmon2/temp3_crit", "1");
  t.write("sys/class/hwmon/hwmon2/temp4_input", "10");  // no limit: skipped
  EXPECT_DOUBLE_EQ(*hwmon_ratio(dir), 0.9);

  // A name with blanks around it is trimmed; a different case is another chip.
  t.write("sys/class/hwmon/hwmon3/name", "  zenpower \n");
  t.write("sys/class/hwmon/hwmon3/temp2_input", "96");
  t.write("sys/class/hwmon/hwmon3/temp2_crit", "100");
  t.write("sys/class/hwmon/hwmon4/name", "CoreTemp");
  t.write("sys/class/hwmon/hwmon4/temp1_input", "200");
  t.write("sys/class/hwmon/hwmon4/temp1_crit", "100");
  EXPECT_DOUBLE_EQ(*hwmon_ratio(dir), 0.96);

  // A device without a name file is skipped.
  t.write("sys/class/hwmon/hwmon5/temp1_input", "500");
  t.write("sys/class/hwmon/hwmon5/temp1_crit", "100");
  t.write("sys/class/hwmon/hwmon6/name", "cpu_thermal");
  t.write("sys/class/hwmon/hwmon6/temp1_input", "97");
  t.write("sys/class/hwmon/hwmon6/temp1_crit", "100");
  EXPECT_DOUBLE_EQ(*hwmon_ratio(dir), 0.97);
}

TEST(PresenceReaders, ThermalLevels) {
  struct Case {
    double ratio;
    std::uint8_t level;
  };
  const Case cases[] = {{0.5, 0},  {0.7999, 0}, {0.80, 1}, {0.85, 1}, {0.90, 2}, {0.9499, 2},
                        {0.95, 3}, {0.95 * 1, 3}, {0.99, 3}, {1.0, 4}, {3.0, 4}};
  for (const auto& c : cases) EXPECT_EQ(thermal_level_of(c.ratio), c.level) << c.ratio;
  // A ratio computed from readings lands on the same boundary.
  EXPECT_EQ(thermal_level_of(95000.0 / 100000.0), 3);
}

TEST(PresenceReaders, PowerSupplies) {
  FakeRoot t;
  EXPECT_EQ(read_power(t.path()), PowerSource::kMains);  // no directory: a desktop or server
  t.mkdir("sys/class/power_supply");
  EXPECT_EQ(read_power(t.path()), PowerSource::kMains);  // empty directory

  t.write("sys/class/power_supply/USB/type", "USB\n");
  t.write("sys/class/power_supply/USB/online", "1\n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kMains);

  t.write("sys/class/power_supply/BAT0/type", "Battery\n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kBattery);

  // A Mains supply whose online file is unreadable does not decide.
  t.write("sys/class/power_supply/AC/type", "Mains\n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kBattery);
  t.write("sys/class/power_supply/AC/online", "1\n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kMains);
  t.write("sys/class/power_supply/AC/online", "0\n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kBattery);

  fs::remove_all(t.path() / "sys/class/power_supply/BAT0");
  EXPECT_EQ(read_power(t.path()), PowerSource::kBattery);  // only mains, offline
  t.write("sys/class/power_supply/AC/online", " 1 \n");
  EXPECT_EQ(read_power(t.path()), PowerSource::kMains);
}

TEST(PresenceReaders, LinuxReadingsAndSample) {
  FakeRoot t;
  LinuxReadings r;
  r.refresh(t.path());  // nothing readable at all: no sensor, so the gate is off
  EXPECT_TRUE(r.thermal_known);
  EXPECT_TRUE(r.no_sensor);
  EXPECT_EQ(r.thermal_level, 0);
  EXPECT_EQ(r.power, PowerSource::kMains);
  EXPECT_EQ(r.memory_level, std::nullopt);
  EXPECT_EQ(r.cpu_level, std::nullopt);

  // Zones and monitors together: the larger ratio decides.
  t.write("sys/class/thermal/thermal_zone0/temp", "91000");
  t.write("sys/class/thermal/thermal_zone0/trip_point_0_type", "critical");
  t.write("sys/class/thermal/thermal_zone0/trip_point_0_temp", "100000");
  t.write("sys/class/hwmon/hwmon0/name", "coretemp");
  t.write("sys/class/hwmon/hwmon0/temp1_input", "96");
  t.write("sys/class/hwmon/hwmon0/temp1_crit", "100");
  t.write("proc/pressure/cpu", "some avg10=30.00 avg60=0 avg300=0 total=0\n");
  t.write("proc/pressure/memory", "some avg10=0.60 avg60=0 avg300=0 total=0\n");
  t.write("sys/class/power_supply/BAT0/type", "Battery");
  r.refresh(t.path());
  EXPECT_TRUE(r.thermal_known);
  EXPECT_EQ(r.thermal_level, 3);
  EXPECT_EQ(r.power, PowerSource::kBattery);
  EXPECT_EQ(r.memory_level, 1u);
  EXPECT_EQ(r.cpu_level, 1u);

  Signals s = r.sample();
  EXPECT_EQ(s.input_idle_secs, 31536000.0);
  EXPECT_EQ(s.console_idle_secs, 31536000.0);
  EXPECT_EQ(s.console_user, std::nullopt);
  EXPECT_FALSE(s.locked);
  EXPECT_FALSE(s.assertion);
  EXPECT_TRUE(s.thermal_known);
  EXPECT_EQ(s.thermal_level, 3);
  EXPECT_EQ(s.power, PowerSource::kBattery);

  EXPECT_FALSE(r.no_sensor);

  // Every sensor unreadable: thermal unknown, the old level kept but unused.
  fs::remove_all(t.path() / "sys/class/thermal/thermal_zone0/temp");
  fs::create_directories(t.path() / "sys/class/thermal/thermal_zone0/temp");
  fs::remove_all(t.path() / "sys/class/hwmon/hwmon0/temp1_input");
  r.refresh(t.path());
  EXPECT_FALSE(r.thermal_known);
  EXPECT_FALSE(r.no_sensor);
  EXPECT_EQ(r.thermal_level, 3);

  // Every sensor gone: nothing to read, so level 0 and known.
  fs::remove_all(t.path() / "sys/class/thermal");
  fs::remove_all(t.path() / "sys/class/hwmon");
  r.refresh(t.path());
  EXPECT_TRUE(r.thermal_known);
  EXPECT_TRUE(r.no_sensor);
  EXPECT_EQ(r.thermal_level, 0);
}

}  // namespace
}  // namespace merovane::agent::presence
