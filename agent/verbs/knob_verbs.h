#pragma once
// The worker-owned knobs of config.toml, read and set at the worker itself: `capacity` (job
// slots), `presence` (the presence policy) and `gc` (the warm-pool cache reclaimer). The daemon
// reads the file on its own; these verbs never talk to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/knob_editor.h"

namespace merovane::agent::verbs {

/// One knob to write: where in config.toml, and what.
struct Knob {
  std::string section;
  std::string key;
  core::config::KnobValue value;
  bool operator==(const Knob&) const = default;
};

/// A knob's number: a decimal integer with an optional leading "+" or "-", nothing else (no
/// blanks), that fits 64 bits signed.
std::optional<std::int64_t> parse_knob_number(std::string_view text);

/// "slots=N" with N in 1..16 (matched whole and case-sensitively).
std::optional<Knob> parse_capacity_arg(std::string_view arg);
/// "on", "off", or "disk_floor_gb=N" / "disk_target_gb=N" / "self_cap_gb=N" with N in
/// 25..5000 (also under the short names "floor", "target" and "self_cap").
std::optional<Knob> parse_gc_arg(std::string_view arg);
/// One of "auto", "share", "strict", "ignore".
std::optional<Knob> parse_presence_arg(std::string_view arg);

/// The verbs; each resolves the home itself and returns the exit status (0, 64 or 70).
int capacity_cmd(const std::optional<std::string>& arg);
int presence_cmd(const std::optional<std::string>& arg);
int gc_cmd(const std::optional<std::string>& arg);

}  // namespace merovane::agent::verbs
