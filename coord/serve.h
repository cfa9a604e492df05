#pragma once
// The body of `merovane-coordinator serve`: resolve the home, take `coord.lock`, start the
// duties, bind `coord.sock` and accept the app's connections forever. It returns only when
// start-up fails, with the text the program prints before exiting 70.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "coord/bypass_census.h"
#include "coord/daily_seal.h"
#include "coord/fabric_session.h"
#include "coord/fabric_supervisor.h"
#include "coord/live_map.h"
#include "coord/rollout.h"
#include "coord/supervisor.h"
#include "coord/timing.h"
#include "core/paths.h"
#include "core/sys/unique_fd.h"
#include "core/wire/ssh_wire.h"

namespace merovane::coord {

/// One accepted app connection (a peer of our own uid), with what its task may read.
using ConnectionTask =
    std::function<void(core::sys::UniqueFd conn, const core::paths::Paths& paths, LiveMap& map)>;

struct ServeOptions {
  Timing timing;
  core::wire::SshSetup ssh;
  /// The link-end duties (repair, local-network check); none: the real ones.
  std::shared_ptr<LinkDuties> duties;
  /// What an accepted connection gets; none closes it at once.
  ConnectionTask on_connection;
  /// The rollout of new builds; none runs no rollout (a program that is not the coordinator,
  /// such as a test, must not run itself with "--version").
  std::optional<RolloutSettings> rollout;
  /// The fabric supervisor's waits, and the limits of its sessions (which ride `ssh` too).
  FabricTiming fabric;
  FabricSessionSettings fabric_session;
  /// The bypass census and the daily seal; none runs neither (the defaults are the real ones).
  std::optional<CensusOptions> census = CensusOptions{};
  std::optional<DailySealOptions> seal = DailySealOptions{};
};

/// The start-up texts.
inline constexpr const char* kLockHeldText =
    "another coordinator holds coord.lock - refusing to steal its socket (stop it first)";
inline constexpr const char* kLiveListenerText =
    "a live listener is accepting on the coordinator socket - refusing to steal it";

/// Runs until the process ends; the result is the start-up error.
asio::awaitable<std::string> serve(ServeOptions options);

}  // namespace merovane::coord
