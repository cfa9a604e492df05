#pragma once
// What the presence sampler sees and decides, and the one value it publishes.
//
// The sampler thread (sampler.h) fills a `Signals` sample once a second, asks `decide`
// (policy.h) for a `Verdict`, and publishes both as a `PresenceState` on a latest-value channel.
// The daemon reads that value for admission, heartbeats, the priority band of running jobs and
// its status snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace merovane::agent::presence {

/// Where the machine's power comes from.
enum class PowerSource : std::uint8_t {
  kBattery = 0,
  kMains = 1,
  kUnprobed = 2,  ///< nothing was read yet
};

/// What the sampler takes the person at the machine to be doing.
enum class PresenceKind : std::uint8_t {
  kActive = 0,    ///< recent input, or no idle signal at all
  kWatching = 1,  ///< idle, but something holds the display awake
  kAway = 2,      ///< idle long enough, or the console is locked
};

/// One presence sample: the input of the policy.
struct Signals {
  std::optional<double> input_idle_secs;    ///< since the last keyboard or pointer input
  std::optional<double> console_idle_secs;  ///< since the last activity of the console
  std::optional<std::string> console_user;  ///< the user at the console, for the note
  std::optional<std::uint32_t> memory_level;  ///< 0, 1, 2 or 4; none when the probe failed
  std::optional<std::uint32_t> cpu_level;     ///< 0, 1 or 2; none when the probe failed
  bool thermal_known = false;                 ///< false when no thermal source answered
  std::uint8_t thermal_level = 0;             ///< 0 to 4; meaningful only when thermal_known
  bool locked = false;                        ///< the console is locked
  bool assertion = false;                     ///< something holds the display awake
  PowerSource power = PowerSource::kUnprobed;

  friend bool operator==(const Signals&, const Signals&) = default;
};

/// The decision drawn from one sample.
struct Verdict {
  std::vector<std::string> reasons;  ///< why the machine may not be claimed; empty when nothing does
  std::optional<std::string> note;   ///< one line about the person; none when the person is away
  bool claimable = false;            ///< the fleet may claim this machine
  bool hard_gate = false;            ///< heat, power, memory or cpu forbids claiming, whatever the policy
  bool demote = false;               ///< new and running jobs go to the low-priority band
  bool freeze = false;               ///< running jobs are suspended
  bool present = false;              ///< a person is taken to be at the machine
  PresenceKind kind = PresenceKind::kActive;

  friend bool operator==(const Verdict&, const Verdict&) = default;
};

/// The value the sampler publishes, replaced whole once a tick.
struct PresenceState {
  Signals signals;                   ///< the sample the verdict was computed from
  Verdict verdict;                   ///< the decision
  std::optional<std::string> veto;   ///< the worker-local switch veto of the moment, if any
  bool sampled = false;              ///< false only in the initial value

  friend bool operator==(const PresenceState&, const PresenceState&) = default;
};

/// The value published before the sampler's first tick: "signals warming up", hard-gated, so a
/// job submitted before any sample meets the hard gate.
PresenceState initial_presence_state();

}  // namespace merovane::agent::presence
