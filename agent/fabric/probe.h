#pragma once
// Probes that tell a live fabric service from a dead forward, in the service's own protocol, on
// 127.0.0.1 at the slot's port:
//
//   ProbeOutcome o = co_await probe_service(port, FabricProbe::postgres(), limits);   // unbounded
//   co_await probe_with_timeout(fabric, ProbePass{.force = true});                    // a pass
//
// A pass probes its due slots concurrently, each under the probe time limit, so one pass costs
// about one limit however many forwards hang; a slot that another pass is probing is waited for,
// not probed again, so one blip is counted once.

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/fabric/fabric_state.h"

namespace merovane::agent::fabric {

/// Speaks just enough of the probe kind's protocol to see a live service; success or the
/// failure text. Never gives up by itself except through the peer's behaviour (the tcp probe's
/// silence wait aside): the caller bounds it.
asio::awaitable<ProbeOutcome> probe_service(std::uint16_t port, FabricProbe probe,
                                            ProbeLimits limits);

/// probe_service bounded by the limit: past it, "probe timeout after {}".
asio::awaitable<ProbeOutcome> probe_bounded(std::uint16_t port, FabricProbe probe,
                                            ProbeLimits limits);

/// One probe pass.
struct ProbePass {
  bool force = false;  ///< probe up slots too, however recent their last success
  ProbeFilter filter;  ///< which slots
};

/// Probes every due slot of the pass at once and records each outcome; completes when all of
/// them (those of other passes it waits for included) are recorded.
asio::awaitable<void> probe_with_timeout(std::shared_ptr<FabricState> state, ProbePass pass);

/// A limit as the timeout text writes it: "2s", "2.5s", "500ms".
std::string short_duration(std::chrono::milliseconds limit);

}  // namespace merovane::agent::fabric
