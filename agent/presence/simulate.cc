/*
 * Supplies presence signals from text instead of sensors. simulated_signals fetches the raw text
 * from the environment, and parse_sim_signals starts from an idle, unloaded machine and lets each
 * recognised piece overwrite its fields. Parsing has no error result: a number that cannot be read
 * becomes a missing reading.
 */
#include "agent/presence/simulate.h"

#include <cstdlib>

#include "agent/host/number_text.h"
#include "core/text/utf8.h"
#include "core/test_overrides.h"

namespace merovane::agent::presence {

using host::parse_decimal;
using host::parse_float;
using host::trim_ascii;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> simulated_signals() {
  if (!core::simulations_allowed()) return std::nullopt;
  return env_text(core::test_env::kSimSignals);
}

Signals parse_sim_signals(std::string_view text) {
  Signals s;
  s.input_idle_secs = 100000.0;
  s.console_idle_secs = 100000.0;
  s.memory_level = 1;
  s.cpu_level = 0;
  s.thermal_known = true;
  s.thermal_level = 0;
  s.power = PowerSource::kMains;

  for (;;) {
    // Without a comma, find gives npos and substr takes the rest, so an empty text runs the loop
    // once, matches nothing and returns the defaults.
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      auto key = trim_ascii(piece.substr(0, eq));
      auto value = trim_ascii(piece.substr(eq + 1));
      if (key == "idle") {
        auto idle = parse_float(value);
        s.input_idle_secs = idle;
        s.console_idle_secs = idle;
      } else if (key == "remote") {
        // "idle=90,remote=1" gives input 90 and console 1; in the other order idle overwrites both
        // with 90.
        if (value == "1") s.console_idle_secs = 1.0;
      } else if (key == "locked") {
        s.locked = value == "1";
      } else if (key == "assertion") {
        s.assertion = value == "1";
      } else if (key == "ac") {
        s.power = value == "1" ? PowerSource::kMains : PowerSource::kBattery;
      } else if (key == "mem") {
        s.memory_level = parse_decimal<std::uint32_t>(value);
      } else if (key == "cpu") {
        s.cpu_level = parse_decimal<std::uint32_t>(value);
      } else if (key == "thermal") {
        auto level = parse_decimal<std::uint8_t>(value);
        s.thermal_known = level.has_value();
        // "thermal=300" does not fit eight bits: the level is marked unknown and keeps its earlier
        // number.
        if (level) s.thermal_level = *level;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return s;
}

}  // namespace merovane::agent::presence
