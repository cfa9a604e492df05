#include "coord/bypass_census.h"

#include <exception>
#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "coord/log_targets.h"
#include "core/sync/blocking.h"
#include "core/config/config.h"
#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "core/session/proc_listing.h"
#include "core/state/clock.h"

namespace merovane::coord {

namespace {

namespace incident = core::incident;
namespace session = core::session;
namespace tel = core::telemetry;

constexpr std::string_view kCensusTarget = log_targets::kRoot;
constexpr std::string_view kMarker = "_MEROVANE_SAFEGUARD=";

// The state a task's rounds share. Rounds run one after another on the blocking pool; the task
// touches the state only between them.
struct CensusTaskState {
  std::optional<BypassCensus> census;
  CensusOptions options;
  core::paths::Paths paths;
};

// One step on the blocking pool: the first loads the tool names, every one runs a round. A named
// callable rather than a lambda: it is built as a local before the co_await.
struct CensusStep {
  std::shared_ptr<CensusTaskState> state;
  void operator()() const {
    if (!state->census) {
      state->census.emplace(state->paths, BypassCensus::configured_tools(state->paths));
    }
    const Listing listing = state->options.list();
    state->census->round(listing, state->options.now(), state->options.check);
  }
};

}  // namespace

ShimCheck shim_marker(std::uint32_t pid, const std::filesystem::path& proc_root) {
  auto env = core::fs::read_file(proc_root / std::to_string(pid) / "environ");
  // A zombie's or an exited process's environment reads empty: that says nothing either way.
  if (!env || env->empty()) return ShimCheck::kCannotTell;
  return env->find(kMarker) != std::string::npos ? ShimCheck::kMarked : ShimCheck::kUnmarked;
}

bool launched_by_shim(std::uint32_t pid) { return shim_marker(pid) != ShimCheck::kUnmarked; }

incident::RunRecord bypass_record(const session::Bypass& bypass, std::uint64_t now) {
  incident::RunRecord r;
  r.schema = 1;
  r.ts = now;
  r.job_id = fmt::format("bypass-{}-{}", bypass.pid, now);
  r.argv0 = bypass.tool;
  r.goal = bypass.subcommand;
  r.detail = fmt::format("session={} pid={}", bypass.agent, bypass.pid);
  r.worker = "-";
  r.receipt = proto::jobs::Receipt(proto::jobs::Receipt::Kind::bypass);
  r.reason = "shim_bypass";
  r.placed_by = "local";
  r.wall_ms = 0;
  return r;
}

BypassCensus::BypassCensus(core::paths::Paths paths, std::vector<std::string> tools)
    : paths_(std::move(paths)), shims_dir_(paths_.shims_dir().string()), tools_(std::move(tools)) {}

std::vector<std::string> BypassCensus::configured_tools(const core::paths::Paths& paths) {
  auto config = core::config::load(paths);
  if (!config) return {"cargo", "make", "rustup"};
  return config->shim.tools;
}

std::vector<incident::RunRecord> BypassCensus::round(
    const Listing& listing, std::uint64_t now,
    const std::function<ShimCheck(std::uint32_t)>& check) {
  std::vector<incident::RunRecord> recorded;
  if (!listing) {
    // Pruning `seen` by a partial listing would forget live processes and record them again.
    MV_DEBUG(kCensusTarget, "process listing unreadable; census round skipped",
             {{"error", listing.error()}});
    return recorded;
  }
  std::unordered_set<std::uint32_t> listed;
  listed.reserve(listing->size());
  for (const auto& row : *listing) listed.insert(row.pid);
  std::erase_if(seen_, [&](std::uint32_t pid) { return !listed.contains(pid); });

  for (const session::Bypass& b : session::bypass_candidates(*listing, shims_dir_, tools_)) {
    if (!seen_.insert(b.pid).second) continue;
    const ShimCheck verdict = check(b.pid);
    if (verdict == ShimCheck::kCannotTell) {
      // Asked again next round: a process caught between its exec and the setting up of its new
      // environment reads empty for a moment, and would otherwise never be looked at again. One
      // that has ended leaves the listing by itself.
      seen_.erase(b.pid);
      continue;
    }
    if (verdict == ShimCheck::kMarked) continue;
    incident::RunRecord record = bypass_record(b, now);
    incident::append_run(paths_, record);
    MV_WARN(kCensusTarget, "shim bypass: a real tool runs under an agent",
            {{"pid", b.pid}, {"argv0", b.tool}, {"session", b.agent}});
    recorded.push_back(std::move(record));
  }
  return recorded;
}

asio::awaitable<void> bypass_census(core::paths::Paths paths, CensusOptions options) {
  if (!options.now) options.now = core::state::now_ts;
  if (!options.list) options.list = [] { return Listing(session::list_processes()); };
  if (!options.check) options.check = [](std::uint32_t pid) { return shim_marker(pid); };
  auto state = std::make_shared<CensusTaskState>();
  state->options = std::move(options);
  state->paths = std::move(paths);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t done = 0; !state->options.rounds || done < *state->options.rounds; ++done) {
    timer.expires_after(state->options.period);
    co_await timer.async_wait(asio::use_awaitable);
    CensusStep step{state};
    try {
      co_await core::sync::run_blocking(std::move(step));
    } catch (const std::exception& e) {
      // One failed round must not end the census for the life of the process.
      MV_WARN(kCensusTarget, "census round failed", {{"error", std::string_view(e.what())}});
    }
  }
}

}  // namespace merovane::coord
