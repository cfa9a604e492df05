/*
 * Keeps one supervisor task per wanted roster row. `run` loads the roster on the blocking pool and
 * hands it to `apply`, which first prunes links whose row is gone, unwanted or has another
 * identity, then starts missing links and sends changed settings to the rest. Two keys decide
 * between these: a different `identity_key` ends the link, while a different `config_key` alone
 * reaches the running link through its `RowWatch`. Pruning must come first, so that a worker with
 * a new identity gets a fresh link in the same pass.
 */
#include "coord/registry.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "coord/log_targets.h"
#include "coord/roster_rows.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kRegistryTarget = log_targets::kRegistry;

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }


/// The end of a supervisor task: an abort is its normal end; anything else thrown is a fault.
struct SupervisorDone {
  std::string worker;
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    core::telemetry::log_panics()(e);
  }
};

}  // namespace

// An exec row with role "r" and neither host nor machine key gives "exec|-|r|-". A field added
// here makes its every change tear the link down; one in `config_key` is delivered to the running
// link instead.
std::string identity_key(const core::config::WorkerEntry& row) {
  return fmt::format("{}|{}|{}|{}", row.transport, or_dash(row.host), row.role,
                     or_dash(row.machine_key));
}

// Changing the port from 22 to 2222 alters this key but not the identity, so the link survives. A
// row field that is in neither key can change without the link being told.
std::string config_key(const core::config::WorkerEntry& row) {
  return fmt::format("{}|{}|{}|{}|{}|{}", or_dash(row.merovaned), or_dash(row.home),
                     or_dash(row.remote_merovaned), row.port ? std::to_string(*row.port) : "-",
                     or_dash(row.proxy_jump), core::config::platform_name(row.platform));
}

bool wanted(const core::config::WorkerEntry& row) { return row.enabled && !row.provisional; }

RegistryWatcher::RegistryWatcher(asio::any_io_executor ex, std::shared_ptr<const LinkContext> ctx,
                                 std::shared_ptr<LinkDuties> duties)
    : ex_(std::move(ex)), ctx_(std::move(ctx)), duties_(std::move(duties)) {
  // The `ctx` parameter has been moved from by now, so the paths must come from the member.
  roster_ = roster_file(ctx_->paths);
}

RegistryWatcher::~RegistryWatcher() {
  // Each supervisor holds its own shared pointers and would outlive the watcher, so each one is
  // told to stop. Unlike a prune, this leaves the workers' entries in the map.
  for (auto& [id, link] : links_) {
    link.abort->abort();
    link.rows->close();
  }
}

void RegistryWatcher::apply(
    const tl::expected<std::vector<core::config::WorkerEntry>, core::config::ConfigError>& loaded) {
  if (!loaded) {
    // Said once per fault, not at every pass: the file is read again every few seconds.
    std::string why = loaded.error().text();
    // The text is compared with the last fault, so a different error is logged at once while the
    // same one stays quiet.
    if (why != roster_fault_) {
      MV_WARN(kRegistryTarget, "workers.toml cannot be read - every link stays as it was",
              {{"error", why}});
      roster_fault_ = std::move(why);
    }
    return;
  }
  // A good read forgets the fault, so the same error is logged again if it returns later.
  roster_fault_.clear();
  DedupedRows deduped = dedupe_rows(*loaded);
  if (!deduped.duplicates.empty()) {
    std::string ids;
    for (const auto& id : deduped.duplicates) ids += (ids.empty() ? "" : ", ") + id;
    MV_WARN(kRegistryTarget, "workers.toml names a worker more than once (the last row wins)",
            {{"workers", ids}});
  }
  // Disabled and provisional rows are left out, so the loop below prunes their links just as if
  // the rows had been deleted.
  std::map<std::string, std::string> wanted_ids;
  for (const auto& row : deduped.rows) {
    if (wanted(row)) wanted_ids[row.id] = identity_key(row);
  }
  for (auto it = links_.begin(); it != links_.end();) {
    auto w = wanted_ids.find(it->first);
    if (w != wanted_ids.end() && w->second == it->second.identity) {
      ++it;
      continue;
    }
    // Gone from the map at once for readers, and again on the link's strand: a heartbeat the
    // link was applying while the abort was set must not bring the worker back.
    ctx_->map->remove(it->first);
    // The callback owns copies of the context and the id, because the map node that holds
    // `it->first` is erased a few lines below.
    it->second.abort->abort([ctx = ctx_, id = it->first] { ctx->map->remove(id); });
    it->second.rows->close();
    MV_INFO(kRegistryTarget, "link pruned (removed, disabled, or a different machine)",
            {{"worker", it->first}});
    it = links_.erase(it);
  }
  for (const auto& row : deduped.rows) {
    if (!wanted(row)) continue;
    const std::string key = config_key(row);
    auto it = links_.find(row.id);
    if (it == links_.end()) {
      start(row);
      continue;
    }
    if (it->second.config != key) {
      // Stored along with the publish, so the next pass sees equal keys and does not deliver the
      // same row again.
      it->second.config = key;
      it->second.rows->publish(row);
      MV_INFO(kRegistryTarget, "link kept across a row change (config delivered to the running link)",
              {{"worker", row.id}});
    }
  }
}

void RegistryWatcher::start(const core::config::WorkerEntry& row) {
  // Each supervisor on a strand of its own: its session waits on several things at once.
  auto strand = asio::make_strand(ex_);
  // Bound to the supervisor's own strand, and its slot is attached to the spawned task, so this
  // object is the handle by which `apply` and the destructor can cancel that task.
  auto abort = std::make_shared<LinkAbort>(strand);
  auto rows = std::make_shared<RowWatch>(row);
  asio::co_spawn(strand, mirror_worker(ctx_, rows, abort, duties_),
                 asio::bind_cancellation_slot(abort->slot(), SupervisorDone{row.id}));
  links_[row.id] = Linked{identity_key(row), config_key(row), std::move(abort), std::move(rows)};
}

std::vector<std::string> RegistryWatcher::linked() const {
  std::vector<std::string> ids;
  for (const auto& [id, link] : links_) ids.push_back(id);
  return ids;
}

namespace {

// Returns a copy of the roster, so `apply` never reads the cache's own data, and shares ownership
// of the cache, so it lives until the blocking call is done.
struct LoadRoster {
  std::shared_ptr<RosterFile> cache;
  RosterLoad operator()() const { return *cache->get(); }
};

}  // namespace

// `self` is held in the coroutine frame, which keeps the watcher alive across every suspension.
asio::awaitable<void> RegistryWatcher::run(std::shared_ptr<RegistryWatcher> self) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    LoadRoster load{self->roster_};
    auto loaded = co_await core::sync::run_blocking(std::move(load));
    self->apply(loaded);
    // The period starts after the pass is applied, so a slow load delays the next pass and two
    // passes never overlap.
    timer.expires_after(self->ctx_->timing.registry_period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace merovane::coord
