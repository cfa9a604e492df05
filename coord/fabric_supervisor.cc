/*
 * Keeps fabric sessions running for the workers that the roster, the config and the offers ask
 * for. Each pass reads those inputs on the blocking pool and compares the wanted keys with the
 * running map, aborting what differs and spawning what is absent. A spawned task loops on its own
 * strand, one session and then one delay, and aborting its handle cancels it. The running map has
 * no lock, so passes must run one at a time on one strand.
 */
#include "coord/fabric_supervisor.h"

#include <algorithm>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "coord/log_targets.h"
#include "coord/fabric_plan.h"
#include "coord/roster_rows.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kFabricTarget = log_targets::kRoot;

// An aborted worker ends with the cancellation it was given; nothing to report. It holds the
// abort handle until then: the task's cancellation slot lives in it.
struct FabricWorkerDone {
  std::shared_ptr<LinkAbort> abort;
  void operator()(std::exception_ptr) const {}
};

struct FabricInputs {
  bool enabled = true;
  std::vector<std::string> allowed;
  std::vector<core::fabric::ServiceDecl> offered;
  std::optional<std::vector<core::config::WorkerEntry>> rows;
};

struct FabricReadCall {
  core::paths::Paths paths;
  FabricInputs operator()() const {
    FabricInputs in;
    // A config that does not load keeps the defaults: fabric stays enabled, with no allowed hosts.
    if (auto cfg = core::config::load(paths)) {
      in.enabled = cfg->fabric.enabled;
      in.allowed = cfg->fabric.allow_air_hosts;
    }
    in.offered = core::fabric::union_services(core::fabric::load_offers(paths));
    if (auto rows = core::config::load_workers(paths)) in.rows = std::move(*rows);
    return in;
  }
};

}  // namespace

core::wire::Duration fabric_delay(bool came_up, core::wire::Duration lasted,
                                  core::wire::ExponentialBackoff& backoff,
                                  const FabricTiming& timing) {
  // The reset comes first, so the delay after a long session starts from the initial value again.
  // With the defaults, an end after 90 s resets the backoff, while a failure after 2 s returns the
  // 300 s pause and leaves the backoff as it was.
  if (lasted > timing.stable) backoff.current = backoff.initial;
  if (!came_up && lasted < timing.quick_end) return timing.quiet_pause;
  return backoff.next_delay();
}

FabricTiming FabricTiming::scaled(int divisor) const {
  FabricTiming t = *this;
  // Division drops the fraction, so a small value could reach 0: the 50 ms floor divided by 100
  // gives 0 and is raised to 1 ms.
  for (std::chrono::milliseconds* m : {&t.pass, &t.quiet_pause, &t.quick_end, &t.stable,
                                       &t.backoff_initial, &t.backoff_max, &t.backoff_floor}) {
    *m = std::max(*m / divisor, std::chrono::milliseconds(1));
  }
  return t;
}

asio::awaitable<void> fabric_worker(core::paths::Paths paths, core::config::WorkerEntry row,
                                    std::vector<core::fabric::ServiceDecl> services,
                                    FabricSessionFn session, FabricTiming timing,
                                    std::shared_ptr<LinkAbort> abort) {
  core::wire::ExponentialBackoff backoff;
  backoff.current = backoff.initial = timing.backoff_initial;
  backoff.max = timing.backoff_max;
  backoff.floor = timing.backoff_floor;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    // Measured around the session alone, so the pause between sessions does not count towards
    // `stable` or `quick_end`.
    const auto started = std::chrono::steady_clock::now();
    asio::awaitable<bool> attempt = session(paths, row, services, abort);
    const bool came_up = co_await std::move(attempt);
    const auto lasted = std::chrono::steady_clock::now() - started;
    timer.expires_after(fabric_delay(came_up, lasted, backoff, timing));
    // An abort during the pause makes this wait throw, which leaves the endless loop.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

FabricRoot::FabricRoot(asio::any_io_executor ex, core::paths::Paths paths,
                       FabricSessionFn session, FabricTiming timing)
    : ex_(std::move(ex)),
      paths_(std::move(paths)),
      session_(std::move(session)),
      timing_(timing) {}

FabricRoot::~FabricRoot() {
  // The abort is only posted to each worker's strand, so tasks may still be ending after this
  // returns; their completion handlers keep the abort handles alive.
  for (auto& [id, r] : running_) r.abort->abort();
}

void FabricRoot::apply(bool enabled, const std::vector<std::string>& allowed,
                       const std::vector<core::fabric::ServiceDecl>& offered,
                       const std::optional<std::vector<core::config::WorkerEntry>>& rows) {
  FabricServices services = permitted_services(offered, allowed);
  for (const auto& d : services.not_permitted) {
    MV_WARN(kFabricTarget, "fabric target not permitted (loopback or allow_air_hosts) - skipping forward",
            {{"service", d.name}, {"host", d.air_host_port()->first}});
  }
  if (!rows) return;
  const bool active = enabled && !services.kept.empty();
  const std::string json = core::fabric::services_json(services.kept);
  const auto wanted = wanted_fabric(*rows, active, json);

  for (auto it = running_.begin(); it != running_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second == it->second.key) {
      ++it;
      continue;
    }
    // The aborted session drops its forwards object, which cancels its forwards. No master is
    // closed: the mirror link of the same worker may ride it.
    it->second.abort->abort();
    MV_INFO(kFabricTarget, "fabric link pruned and its forwards cancelled", {{"worker", it->first}});
    // Erasing here lets the loop below start a worker whose key changed again in the same pass.
    it = running_.erase(it);
  }
  for (const auto& row : dedupe_rows(*rows).rows) {
    auto w = wanted.find(row.id);
    if (w == wanted.end() || running_.count(row.id) || !row.host) continue;
    // One strand serves both the task and its abort handle, so cancellation is emitted where the
    // task runs and cannot race with it.
    auto strand = asio::make_strand(ex_);
    auto abort = std::make_shared<LinkAbort>(strand);
    asio::co_spawn(strand, fabric_worker(paths_, row, services.kept, session_, timing_, abort),
                   asio::bind_cancellation_slot(abort->slot(), FabricWorkerDone{abort}));
    running_[row.id] = Running{abort, w->second};
  }
}

asio::awaitable<void> FabricRoot::pass() {
  FabricReadCall read{paths_};
  FabricInputs in = co_await core::sync::run_blocking(std::move(read));
  apply(in.enabled, in.allowed, in.offered, in.rows);
}

// The coroutine holds `self`, so the root lives as long as the loop. The timer is set after a pass
// has finished, so passes of this loop never overlap and a slow one pushes the next back.
asio::awaitable<void> FabricRoot::run(std::shared_ptr<FabricRoot> self) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    co_await self->pass();
    timer.expires_after(self->timing_.pass);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::vector<std::string> FabricRoot::running() const {
  std::vector<std::string> ids;
  for (const auto& [id, r] : running_) ids.push_back(id);
  return ids;
}

}  // namespace merovane::coord
