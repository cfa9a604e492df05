#pragma once
// The log targets of the coordinator's components. Every one begins with the program's root
// target, so `MEROVANE_LOG=merovane_coordinator=debug` reaches each of them.

#include <array>
#include <string_view>

namespace merovane::coord::log_targets {

inline constexpr std::string_view kRoot = "merovane_coordinator";
inline constexpr std::string_view kRegistry = "merovane_coordinator::registry";
inline constexpr std::string_view kLink = "merovane_coordinator::link";
inline constexpr std::string_view kSupervisor = "merovane_coordinator::supervisor";
inline constexpr std::string_view kRollout = "merovane_coordinator::rollout";
inline constexpr std::string_view kDuties = "merovane_coordinator::duties";
inline constexpr std::string_view kLive = "merovane_coordinator::live";
inline constexpr std::string_view kServe = "merovane_coordinator::serve";
inline constexpr std::string_view kRepair = "merovane_coordinator::repair";

/// The root itself is the target of the bypass census, the daily seal and the fabric's lines.
inline constexpr std::array kAll{kRoot,    kRegistry, kLink, kSupervisor, kRollout,
                                 kDuties,  kLive,     kServe, kRepair};

}  // namespace merovane::coord::log_targets
