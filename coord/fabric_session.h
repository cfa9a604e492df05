#pragma once
// One attempt to wire a worker to the services on this machine: its own ssh relay session to the
// worker's daemon (beside the mirror link), hello as a fabric client, the offer, the worker's
// port assignments, one remote forward per assigned service on the link's ControlMaster, the
// report of those that came up, then a watch over the heartbeats for services that went down.
// Every forward it made is cancelled when it ends, however it ends.
//
//   FabricRoot root(ex, paths, fabric_session_fn(FabricSessionSettings{}));

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "coord/fabric_supervisor.h"
#include "coord/link_abort.h"
#include "core/config/workers.h"
#include "core/fabric_offers.h"
#include "core/paths.h"
#include "core/wire/ssh_wire.h"

namespace merovane::coord {

/// The limits of one session; the defaults are the fleet's.
struct FabricSessionSettings {
  /// Opening the relay session (master included).
  std::chrono::milliseconds connect_limit = std::chrono::seconds(20);
  /// The hello/welcome exchange.
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  /// The worker's answer to the offer.
  std::chrono::milliseconds reply_limit = std::chrono::seconds(10);
  /// Each wait of a link kept idle because the worker has no fabric capability.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(30);
  /// Each wait for a heartbeat once the forwards are reported.
  std::chrono::milliseconds watch_limit = std::chrono::seconds(10);
  core::wire::SshSetup ssh;
};

/// "merovane-fabric@" and this machine's node name.
std::string fabric_client_id();

/// One session; true when the ssh link to the worker came up, whatever happened after. `abort`
/// (may be null) ends its waits on the worker when the supervisor drops the worker.
asio::awaitable<bool> fabric_session(core::paths::Paths paths, core::config::WorkerEntry row,
                                     std::vector<core::fabric::ServiceDecl> services,
                                     std::shared_ptr<LinkAbort> abort,
                                     FabricSessionSettings settings = {});

/// The session with these settings, as the supervisor takes it.
FabricSessionFn fabric_session_fn(FabricSessionSettings settings = {});

}  // namespace merovane::coord
