/*
 * Turns short texts from the `date` command, sensor files and file names into checked values,
 * giving none as soon as a step fails. owner_clock feeds the output of run_capture to
 * parse_owner_clock, while the file and name readers stand alone.
 */
#include "agent/host/sensors.h"

#include <cmath>

#include "agent/host/number_text.h"
#include "agent/host/run.h"
#include "core/fs/atomic_file.h"

namespace merovane::agent::host {

std::optional<OwnerClock> parse_owner_clock(std::string_view text) {
  auto pieces = split_ascii_whitespace(text);
  if (pieces.size() < 3) return std::nullopt;
  auto weekday = parse_decimal<std::uint8_t>(pieces[0]);
  auto hour = parse_decimal<std::uint16_t>(pieces[1]);
  auto minute = parse_decimal<std::uint16_t>(pieces[2]);
  if (!weekday || !hour || !minute) return std::nullopt;
  if (*weekday < 1 || *weekday > 7 || *hour >= 24 || *minute >= 60) return std::nullopt;
  // "3 14 05" gives weekday 3 and minute 14 * 60 + 5 = 845; words after the third are ignored.
  return OwnerClock{*weekday, static_cast<std::uint16_t>(*hour * 60 + *minute)};
}

std::optional<OwnerClock> owner_clock() {
  auto out = run_capture("date", {"+%u %H %M"});
  if (!out) return std::nullopt;
  return parse_owner_clock(*out);
}

std::optional<double> read_number_file(const std::filesystem::path& path) {
  auto text = core::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = parse_float(trim_ascii(*text));
  // An infinite reading would turn a ratio into infinity or NaN, which no level can be read from.
  if (!value || !std::isfinite(*value) || !(*value > 0.0)) return std::nullopt;
  return value;
}

std::optional<std::string> hwmon_sensor_index(std::string_view file_name) {
  constexpr std::string_view kPrefix = "temp";
  constexpr std::string_view kSuffix = "_input";
  if (file_name.size() < kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!file_name.starts_with(kPrefix) || !file_name.ends_with(kSuffix)) return std::nullopt;
  // "temp12_input" has 12 characters, so 12 - 4 - 6 = 2 remain and "12" is returned; "temp_input"
  // leaves no digits, skips the loop and gives an empty string, not none.
  auto digits = file_name.substr(kPrefix.size(), file_name.size() - kPrefix.size() - kSuffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(digits);
}

}  // namespace merovane::agent::host
