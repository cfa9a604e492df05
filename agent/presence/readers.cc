/*
 * Reads load, power, pressure and heat from the proc and sys trees and reduces them to the small
 * levels the presence policy compares. Each reader takes a root directory, and the short overloads
 * pass "/". Heat is expressed as temperature divided by the sensor's own limit, and the largest
 * ratio found decides the level. `refresh` must run before `sample`, which only copies the stored
 * readings into a `Signals`.
 */
#include "agent/presence/readers.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/host/number_text.h"
#include "agent/host/sensors.h"
#include "core/fs/atomic_file.h"

namespace merovane::agent::presence {

namespace fs = std::filesystem;
using host::lines_of;
using host::parse_float;
using host::read_number_file;
using host::split_ascii_whitespace;
using host::trim_ascii;

namespace {

const fs::path kRealRoot = "/";

std::optional<std::string> read_text(const fs::path& path) {
  auto text = core::fs::read_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The entries of `dir` that could be read, in listing order; an unlistable directory gives none.
std::optional<std::vector<fs::directory_entry>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// The avg10 figure of the first "some " line of a pressure-stall file.
std::optional<double> psi_some_avg10(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  for (auto line : lines_of(*text)) {
    if (!line.starts_with("some ")) continue;
    for (auto word : split_ascii_whitespace(line)) {
      if (word.starts_with("avg10=")) return parse_float(word.substr(6));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

void keep_larger(std::optional<double>& best, double ratio) {
  if (!best || ratio > *best) best = ratio;
}

// Temperature and limit share a unit, so the ratio has none: 85000 against a critical trip of
// 100000 gives 0.85.
std::optional<double> zone_ratio(const fs::path& zone) {
  auto temp = read_number_file(zone / "temp");
  if (!temp) return std::nullopt;
  std::optional<double> limit;
  for (int i = 0; i < 16; ++i) {
    auto type = read_text(zone / fmt::format("trip_point_{}_type", i));
    // Trip points are numbered from 0 without gaps, so the first missing type file ends the
    // search. An unreadable temperature only skips its own point.
    if (!type) break;
    auto t = read_number_file(zone / fmt::format("trip_point_{}_temp", i));
    if (!t) continue;
    auto kind = trim_ascii(*type);
    if (kind == "critical") {
      limit = t;
      break;
    }
    // The first hot trip is a fallback. The loop goes on, because a later critical trip replaces
    // it.
    if (kind == "hot" && !limit) limit = t;
  }
  if (!limit) return std::nullopt;
  return *temp / *limit;
}

}  // namespace

double read_loadavg() { return read_loadavg(kRealRoot); }

double read_loadavg(const fs::path& root) {
  auto text = read_text(root / "proc/loadavg");
  // Failure reads as a load of 0.0, which callers cannot tell from an idle machine.
  if (!text) return 0.0;
  auto words = split_ascii_whitespace(*text);
  if (words.empty()) return 0.0;
  return parse_float(words.front()).value_or(0.0);
}

PowerSource read_power() { return read_power(kRealRoot); }

PowerSource read_power(const fs::path& root) {
  auto entries = list_dir(root / "sys/class/power_supply");
  // A machine that lists no power supplies, as many desktops do, is taken to be on mains; treating
  // it as unknown would bar it from claiming.
  if (!entries) return PowerSource::kMains;
  bool battery = false;
  for (const auto& entry : *entries) {
    auto type = read_text(entry.path() / "type");
    if (!type) continue;
    auto kind = trim_ascii(*type);
    if (kind == "Mains") {
      auto online = read_text(entry.path() / "online");
      // The first mains supply whose online file can be read settles the answer, even if a battery
      // was seen earlier. One that cannot be read is passed over.
      if (!online) continue;
      return trim_ascii(*online) == "1" ? PowerSource::kMains : PowerSource::kBattery;
    }
    if (kind == "Battery") battery = true;
  }
  return battery ? PowerSource::kBattery : PowerSource::kMains;
}

std::optional<std::uint32_t> read_psi_cpu() { return read_psi_cpu(kRealRoot); }

std::optional<std::uint32_t> read_psi_cpu(const fs::path& root) {
  auto x = psi_some_avg10(root / "proc/pressure/cpu");
  if (!x) return std::nullopt;
  // The policy refuses claims from level 2, so a cpu stall average of 50 closes the gate while 25
  // only raises the level to 1.
  if (*x >= 50.0) return 2;
  if (*x >= 25.0) return 1;
  return 0;
}

std::optional<std::uint32_t> read_psi_memory() { return read_psi_memory(kRealRoot); }

std::optional<std::uint32_t> read_psi_memory(const fs::path& root) {
  auto x = psi_some_avg10(root / "proc/pressure/memory");
  if (!x) return std::nullopt;
  // Memory closes the gate far sooner than cpu: an average of 2 is already level 2. There is no
  // level 3; both 2 and 4 block a claim.
  if (*x >= 10.0) return 4;
  if (*x >= 2.0) return 2;
  if (*x >= 0.5) return 1;
  return 0;
}

std::optional<double> thermal_zone_ratio(const fs::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return std::nullopt;
  std::optional<double> best;
  for (const auto& entry : *entries) {
    if (!entry.path().filename().string().starts_with("thermal_zone")) continue;
    if (auto r = zone_ratio(entry.path())) keep_larger(best, *r);
  }
  return best;
}

namespace {

bool is_cpu_chip(std::string_view chip) {
  return chip == "k10temp" || chip == "coretemp" || chip == "zenpower" || chip == "cpu_thermal";
}

/// Whether `dir` cannot be told apart from a missing one: absent, or listed with nothing that
/// `counts` accepts. A directory that exists but cannot be listed may hide sensors.
bool nothing_in(const fs::path& dir,
                const std::function<bool(const fs::directory_entry&)>& counts) {
  // The error is kept here, unlike in `list_dir`, because a directory that is absent and one that
  // refuses to be read need opposite answers.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (counts(*it)) return false;
  }
  // A failed increment turns the iterator into the end one, so the loop can finish on an error.
  // Checking `ec` here keeps a half-read directory from passing as empty.
  return !ec;
}

}  // namespace

bool no_thermal_source(const fs::path& root) {
  const bool no_zone = nothing_in(root / "sys/class/thermal", [](const fs::directory_entry& e) {
    return e.path().filename().string().starts_with("thermal_zone");
  });
  // One thermal zone is enough to count as a source, even if its temperature could not be read, so
  // a broken sensor is not mistaken for a missing one.
  if (!no_zone) return false;
  return nothing_in(root / "sys/class/hwmon", [](const fs::directory_entry& device) {
    auto name = read_text(device.path() / "name");
    // A monitor that does not say what it is may be a processor's: counted, so the gate stays.
    return !name || is_cpu_chip(trim_ascii(*name));
  });
}

std::optional<double> hwmon_ratio(const fs::path& dir) {
  auto devices = list_dir(dir);
  if (!devices) return std::nullopt;
  std::optional<double> best;
  for (const auto& device : *devices) {
    auto name = read_text(device.path() / "name");
    if (!name) continue;
    // Other chips, such as a disk's or a network card's, are left out so that their limits do not
    // drive the cpu's level.
    if (!is_cpu_chip(trim_ascii(*name))) continue;
    auto entries = list_dir(device.path());
    if (!entries) continue;
    for (const auto& entry : *entries) {
      auto n = host::hwmon_sensor_index(entry.path().filename().string());
      if (!n) continue;
      auto input = read_number_file(device.path() / fmt::format("temp{}_input", *n));
      if (!input) continue;
      auto limit = read_number_file(device.path() / fmt::format("temp{}_crit", *n));
      // The critical limit is preferred and the maximum is used only when it cannot be read. A
      // sensor with neither is skipped, since no ratio can be formed.
      if (!limit) limit = read_number_file(device.path() / fmt::format("temp{}_max", *n));
      if (!limit) continue;
      keep_larger(best, *input / *limit);
    }
  }
  return best;
}

// Bounds are inclusive and tested from the top: 0.96 gives 3, which makes the policy suspend
// running jobs, while 0.90 gives 2, which only demotes them.
std::uint8_t thermal_level_of(double ratio) {
  if (ratio >= 1.0) return 4;
  if (ratio >= 0.95) return 3;
  if (ratio >= 0.90) return 2;
  if (ratio >= 0.80) return 1;
  return 0;
}

void LinuxReadings::refresh(const fs::path& root) {
  auto zones = thermal_zone_ratio(root / "sys/class/thermal");
  auto hwmon = hwmon_ratio(root / "sys/class/hwmon");
  std::optional<double> ratio = zones;
  if (hwmon) keep_larger(ratio, *hwmon);
  // The directories are searched for a source only when no ratio was found. This separates a
  // machine without sensors from one whose sensors failed to answer.
  no_sensor = !ratio && no_thermal_source(root);
  if (ratio) {
    thermal_level = thermal_level_of(*ratio);
    thermal_known = true;
  } else if (no_sensor) {
    // Nothing here can run hot that the kernel would tell of: the gate has nothing to read, and
    // a gate that never opens would keep the machine out of the fleet for good.
    thermal_level = 0;
    thermal_known = true;
  } else {
    // The old level stays in place, so it must not be read without checking `thermal_known` first.
    thermal_known = false;
  }
  power = read_power(root);
  memory_level = read_psi_memory(root);
  cpu_level = read_psi_cpu(root);
}

Signals LinuxReadings::sample() const {
  // Both idle times are set to one year, so their difference is 0 and no remote session is
  // inferred. The policy then sees an absent person and an ordinary 300 s wait long met, which
  // leaves the reserved window and the hard conditions to decide.
  constexpr double kOneYearSecs = 31536000.0;
  Signals s;
  s.input_idle_secs = kOneYearSecs;
  s.console_idle_secs = kOneYearSecs;
  s.memory_level = memory_level;
  s.cpu_level = cpu_level;
  s.thermal_known = thermal_known;
  s.thermal_level = thermal_level;
  s.power = power;
  return s;
}

}  // namespace merovane::agent::presence
