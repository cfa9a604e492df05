#pragma once
// One attempt to mirror one worker: open the byte stream (ssh relay session or local relay
// child), say hello, then copy every heartbeat and job list into the live map until the stream
// falls silent or closes. Every way it can end is one LinkEnd.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "coord/link_abort.h"
#include "coord/live_map.h"
#include "coord/supervisor_step.h"
#include "coord/timing.h"
#include "core/config/workers.h"
#include "core/paths.h"
#include "core/wire/ssh_wire.h"
#include "core/wire/wire_error.h"

namespace merovane::coord {

/// What every link task of one coordinator shares.
struct LinkContext {
  core::paths::Paths paths;
  LiveMap* map = nullptr;  ///< outlives every link task (or is kept by `owner`)
  /// Keeps the live map (and whatever else the creator needs) alive as long as a link task may
  /// run.
  std::shared_ptr<const void> owner;
  Timing timing;
  core::wire::SshSetup ssh;
};

/// The kind of link end a transport fault class gives.
LinkKind kind_of_fault(std::uint8_t cls);

/// The end of a handshake that the peer closed, from the relay's classified words (none for a
/// local relay child, or when the relay said nothing classifiable).
LinkEnd closed_end_from(const std::string& phase,
                        const std::optional<core::wire::TransportFault>& fault);

/// "merovane-mirror@" and this machine's node name.
std::string mirror_client_id();

/// One session. `abort` (may be null) ends the session's waits when the supervisor is aborted;
/// the caller then ignores the result.
asio::awaitable<LinkEnd> watch_one(std::optional<Outage> outage,
                                   std::shared_ptr<const LinkContext> ctx,
                                   core::config::WorkerEntry row,
                                   std::shared_ptr<LinkAbort> abort);

}  // namespace merovane::coord
