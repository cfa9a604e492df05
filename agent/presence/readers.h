#pragma once
// Readers of the Linux machine state under /proc and /sys. None of them fails or logs: a missing
// or unreadable reading is data ("not available"), and the policy refuses to claim on it.
//
// Every reader has a form that takes the root of the file tree it reads ("/" in production), so
// tests run the readers on fake /proc and /sys trees.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "agent/presence/presence_state.h"

namespace merovane::agent::presence {

/// The one-minute load average, the first word of /proc/loadavg; 0.0 when the file cannot be read
/// or its first word is not a number. Any thread may call it.
double read_loadavg();
double read_loadavg(const std::filesystem::path& root);

/// The power source from /sys/class/power_supply: the first "Mains" supply with a readable
/// "online" file decides (online "1" is mains, anything else battery); without one, a battery
/// seen means battery; otherwise (and when the directory cannot be listed) mains.
PowerSource read_power();
PowerSource read_power(const std::filesystem::path& root);

/// Processor contention level from /proc/pressure/cpu: the "some" line's avg10 of at least 50
/// gives 2, at least 25 gives 1, else 0; none when the file or the figure cannot be read.
std::optional<std::uint32_t> read_psi_cpu();
std::optional<std::uint32_t> read_psi_cpu(const std::filesystem::path& root);

/// Memory pressure level from /proc/pressure/memory: the "some" line's avg10 of at least 10 gives
/// 4, at least 2 gives 2, at least 0.5 gives 1, else 0; none when it cannot be read.
std::optional<std::uint32_t> read_psi_memory();
std::optional<std::uint32_t> read_psi_memory(const std::filesystem::path& root);

/// The largest temperature-to-limit ratio over the thermal zones in `dir` (normally
/// /sys/class/thermal): each "thermal_zone*" directory's "temp" over its first "critical" trip
/// point, else its first "hot" one, scanning trip points 0 to 15 until a type file is missing.
/// None when no zone gives a ratio.
std::optional<double> thermal_zone_ratio(const std::filesystem::path& dir);

/// The largest input-to-limit ratio over the CPU temperature sensors of the hardware monitors in
/// `dir` (normally /sys/class/hwmon) named "k10temp", "coretemp", "zenpower" or "cpu_thermal":
/// each "tempN_input" over "tempN_crit", else "tempN_max". None when no sensor gives a ratio.
std::optional<double> hwmon_ratio(const std::filesystem::path& dir);

/// Whether the machine offers no temperature source at all: no "thermal_zone*" in
/// `root`/sys/class/thermal and no processor monitor (a "name" that is one of the chips above, or
/// no readable name) in `root`/sys/class/hwmon, each directory missing or listed empty of them.
/// A directory that exists but cannot be listed is not "no source".
bool no_thermal_source(const std::filesystem::path& root);

/// Thermal level of a temperature-to-limit ratio: 4 from 1.0, 3 from 0.95, 2 from 0.90, 1 from
/// 0.80, else 0.
std::uint8_t thermal_level_of(double ratio);

/// The slow Linux readings the sampler refreshes every tenth tick and keeps between refreshes.
struct LinuxReadings {
  /// Known when a source answered, and also when the machine has no source at all (level 0).
  bool thermal_known = false;
  std::uint8_t thermal_level = 0;  ///< kept, but unused, while no thermal source answers
  /// The machine has no temperature source: the thermal gate is off.
  bool no_sensor = false;
  PowerSource power = PowerSource::kUnprobed;
  std::optional<std::uint32_t> memory_level;
  std::optional<std::uint32_t> cpu_level;

  /// Reads thermal zones and hardware monitors, power supplies and both pressure files under
  /// `root`.
  void refresh(const std::filesystem::path& root);

  /// A Linux sample from these readings. Linux gives the daemon no idle-time or lock signal, so
  /// both idle times are one year, nobody is at the console, nothing is locked or held awake.
  Signals sample() const;
};

}  // namespace merovane::agent::presence
