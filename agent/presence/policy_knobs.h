#pragma once
// Stand-in for the [presence] section of config.toml until the configuration module lands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace merovane::agent::presence {

enum class PresencePolicy : std::uint8_t { kAuto = 0, kShare = 1, kStrict = 2, kIgnore = 3 };

struct ReservedWindow {
  std::string days;
  std::string hours;
  std::optional<std::string> reason;
};

struct PresenceSection {
  PresencePolicy policy = PresencePolicy::kAuto;
  std::optional<std::vector<ReservedWindow>> reserved;
  std::optional<std::uint32_t> claim_after_secs;
};

const ReservedWindow* window_at(const PresenceSection& knobs, std::uint8_t weekday,
                                std::uint16_t minute);

}  // namespace merovane::agent::presence
