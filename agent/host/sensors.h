#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace merovane::agent::host {

/// The owner's local clock as `date` reports it.
struct OwnerClock {
  std::uint8_t weekday = 1;  ///< 1 Monday to 7 Sunday
  std::uint16_t minute = 0;  ///< minute of the local day, hour * 60 + minute, 0 to 1439
  friend bool operator==(const OwnerClock&, const OwnerClock&) = default;
};

/// Reads the output of `date "+%u %H %M"`: at least three white-space separated decimal numbers
/// (one leading "+" allowed) with the weekday 1 to 7, the hour below 24 and the minute below 60;
/// anything else gives none.
std::optional<OwnerClock> parse_owner_clock(std::string_view text);

/// The owner's weekday and minute of the day, from running `date "+%u %H %M"`; none when `date`
/// cannot be run, fails or prints anything else. Blocks for the run.
std::optional<OwnerClock> owner_clock();

/// A small file's trimmed text read as a number, only when it parses as a finite number above 0;
/// an unreadable file gives none. Sensor files (temperatures, trip points) are read this way.
std::optional<double> read_number_file(const std::filesystem::path& path);

/// The sensor index N of a hardware-monitor entry named "temp" N "_input", where N is a run of
/// ASCII digits (possibly empty); none for every other name.
std::optional<std::string> hwmon_sensor_index(std::string_view file_name);

}  // namespace merovane::agent::host
