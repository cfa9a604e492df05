/*
 * Keeps the fabric's service state fresh by running probe passes, and acts on what they find. Two
 * endless loops wait on an interval: one runs a plain pass each time, the other probes the
 * services that jobs depend on and stops the jobs that lost one. Two one-shot coroutines force a
 * pass, to answer a connection or to decide whether a job is admitted. All of them share one
 * FabricState, and whatever they read from it after a pass relies on that pass having been awaited
 * first.
 */
#include "agent/serve/fabric_loops.h"
#include "agent/serve/log_target.h"

#include <cstdlib>
#include <set>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/fabric/probe.h"
#include "agent/host/number_text.h"
#include "agent/serve/interval.h"
#include "core/log/log.h"
#include "proto/control/control.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {

std::chrono::milliseconds fabric_sweep_period(const std::optional<std::string_view>& text) {
  std::uint64_t ms = kDefaultFabricSweepMs;
  // Unparsable text falls back to the default, while a number that parses is clamped below: "abc"
  // gives 30000, "50" gives 100.
  if (text) ms = host::parse_decimal<std::uint64_t>(*text).value_or(kDefaultFabricSweepMs);
  // Bounded above too: a period past a year is a typo, and the clock's arithmetic must not wrap.
  ms = std::clamp<std::uint64_t>(ms, 100, 86400000ull * 365);
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds fabric_sweep_period_from_env() {
  return fabric_sweep_period(core::test_override_text(core::test_env::kFabricSweepMs));
}

std::string fabric_lost_reason(std::string_view service, std::string_view why) {
  return fmt::format("fabric lost: {} ({}) - the verdict is UNKNOWN, re-run", service, why);
}

asio::awaitable<void> fabric_band_loop(std::shared_ptr<fabric::FabricState> fabric,
                                       std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    fabric::ProbePass pass;
    co_await fabric::probe_with_timeout(fabric, std::move(pass));
  }
}

asio::awaitable<void> fabric_lost_watch(std::shared_ptr<fabric::FabricState> fabric,
                                        std::shared_ptr<jobs::JobTable> jobs,
                                        std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    auto held = jobs->fabric_jobs();
    // With no job holding services, this period ends without a probe.
    if (held.empty()) continue;
    // Only the slots these jobs use are probed; a slot another pass is probing is waited for.
    std::set<std::string> names;
    // The set merges services shared between jobs, so two jobs naming the same one add a single
    // name to the filter.
    for (const auto& [id, services] : held) names.insert(services.begin(), services.end());
    fabric::ProbePass pass;
    pass.force = true;
    // No air id is set in the filter, because the jobs may belong to different ones; the check
    // below narrows to each job's own.
    pass.filter.names = std::vector<std::string>(names.begin(), names.end());
    co_await fabric::probe_with_timeout(fabric, std::move(pass));
    for (const auto& [id, services] : held) {
      // The list was taken before the probe suspended this coroutine, so a job may have ended or
      // gone since; it is looked up again before being judged.
      auto entry = jobs->get(id);
      if (!entry || !entry->is_running()) continue;
      auto lost = fabric->check_offered(services, entry->air_id);
      if (!lost) continue;
      MV_WARN(kTarget, "fabric lost mid-job - quarantining",
              {{"job", id}, {"service", lost->first}, {"why", lost->second}});
      jobs->stop_with_reason(id, fabric_lost_reason(lost->first, lost->second));
    }
  }
}

asio::awaitable<void> fabric_up_task(std::shared_ptr<fabric::FabricState> fabric,
                                     core::wire::MuxHandle mux) {
  fabric::ProbePass pass;
  pass.force = true;
  co_await fabric::probe_with_timeout(fabric, std::move(pass));
  proto::control::FabricState state;
  // Read after the pass, so the answer carries its results.
  state.entries = fabric->entries();
  proto::control::Control message = std::move(state);
  // A connection gone meanwhile only loses the answer.
  (void)co_await mux.send_control(std::move(message));
}

asio::awaitable<std::optional<std::string>> fabric_admission(
    std::shared_ptr<fabric::FabricState> fabric, std::vector<std::string> names,
    std::optional<std::string> air_id) {
  fabric::ProbePass pass;
  pass.force = true;
  // Copied rather than moved, since the names are needed again for the check after the pass.
  pass.filter.names = names;
  pass.filter.air_id = air_id;
  co_await fabric::probe_with_timeout(fabric, std::move(pass));
  auto lost = fabric->check_offered(names, air_id);
  if (!lost) co_return std::nullopt;
  co_return fmt::format(
      "fabric service '{}' is not Up ({}) - the Air owns it; local fallback is the fastest path",
      lost->first, lost->second);
}

}  // namespace merovane::agent::serve
