/*
 * Runs the collection passes on a timer. Each round hands a copy of the inputs to the blocking
 * pool, where a pass reads the `[gc]` settings afresh and goes from repacking through idle pools
 * and leftovers to a planned collection when the disk gauges call for one. Steps that changed
 * nothing leave no audit line. The loop awaits each pass before the next tick, so its passes never
 * overlap.
 */
#include "agent/serve/gc_loop.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/host/number_text.h"
#include "agent/serve/interval.h"
#include "core/sync/blocking.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {

namespace ws = workspace;

// One GiB is 2^20 KiB, so 2 becomes 2097152. A setting too large for the shift saturates; shifted
// as it is, it would lose its high bits and could turn into a small limit.
std::uint64_t gc_gib_to_kib(std::uint64_t gib) {
  if (gib > (std::numeric_limits<std::uint64_t>::max() >> 20)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return gib << 20;
}

// The pass as a plain callable for the blocking pool, handed over as a named local (g++ 12 and
// captures in coroutines, see blocking.h).
struct GcPassCall {
  GcInputs inputs;
  bool operator()() const {
    run_gc_pass(inputs);
    return true;
  }
};

}  // namespace

std::chrono::milliseconds gc_period(const std::optional<std::string_view>& text) {
  std::uint64_t ms = kDefaultGcPeriodMs;
  if (text) ms = host::parse_decimal<std::uint64_t>(*text).value_or(kDefaultGcPeriodMs);
  // Text "0" becomes 100 ms, so the loop cannot spin; the upper bound is 365 days.
  ms = std::clamp<std::uint64_t>(ms, 100, 86400000ull * 365);
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds gc_period_from_env() {
  return gc_period(core::test_override_text(core::test_env::kGcPeriodMs));
}

std::string gc_stood_down_detail(const ws::GcOutcome& o) {
  // The shifts turn KiB into MiB rounding down, so 1023 KiB prints as 0 MB.
  return fmt::format("stood down: {} MB reclaimable vs {} MB needed; {} cache(s) still within the "
                     "age floor",
                     o.reclaimable_kib >> 10, o.deficit_kib >> 10, o.skipped_young);
}

std::string gc_reclaimed_detail(const ws::GcOutcome& o) {
  return fmt::format("reclaimed {} pool(s), {} young, {} busy", o.reaped, o.skipped_young, o.busy);
}

void run_gc_pass(const GcInputs& in) {
  core::config::GcSection gc;
  // `gc` keeps its defaults when there are no files or no loaded config.
  if (in.files) {
    if (auto config = in.files->config.get(); config && *config) gc = (*config)->gc;
  }
  if (!gc.enabled) return;
  ws::WorkspaceManager& manager = *in.manager;

  if (!in.jobs || in.jobs->running_count() == 0) {
    if (auto repacked = ws::gc_repack(manager, ws::kRepackMinPacks)) {
      append_audit_line(in.audit, "gc-repack", "-", "-",
                        fmt::format("repacked {} ({} packs)", repacked->first, repacked->second));
    }
  }
  // Zero turns this step off. The cap of 2^40 hours is about 3.96e18 ms, which still fits a signed
  // 64-bit count.
  if (gc.orphan_after_hours != 0) {
    const std::uint64_t hours =
        std::min<std::uint64_t>(gc.orphan_after_hours, std::uint64_t{1} << 40);
    const auto reaped = ws::gc_reap_untouched(manager, std::chrono::hours(hours));
    if (reaped != 0) {
      append_audit_line(in.audit, "gc-reap", "-", "-",
                        fmt::format("reaped {} idle pool(s)", reaped));
    }
  }
  if (auto healed = ws::heal_leftovers(manager, ws::kHealMaxAge); healed != 0) {
    append_audit_line(in.audit, "gc-reap", "-", "-", fmt::format("reaped {} leftover(s)", healed));
  }

  constexpr auto relaxed = std::memory_order_relaxed;
  // Without gauges both readings are 0, and then neither trigger below can fire.
  const std::uint64_t free = in.gauges ? in.gauges->disk_free.load(relaxed) : 0;
  const std::uint64_t used = in.gauges ? in.gauges->merovane_kb.load(relaxed) : 0;
  const std::uint64_t cap = gc_gib_to_kib(gc.self_cap_gb);
  const std::uint64_t floor = gc_gib_to_kib(gc.disk_floor_gb);
  // The target is never below the floor: floor 10 with target 5 gives 10 GiB.
  const std::uint64_t target = gc_gib_to_kib(std::max(gc.disk_floor_gb, gc.disk_target_gb));
  const bool over_cap = cap != 0 && cap < used;
  // A free reading of 0 counts as no reading, not as a full disk, and a cap of 0 means no cap.
  // Both comparisons are strict, so standing exactly at the floor or at the cap starts nothing.
  if (!((free != 0 && free < floor) || over_cap)) return;

  ws::GcOutcome outcome;
  const ws::CacheSizer sizer = [](const std::filesystem::path& p) { return host::dir_size_kib(p); };
  // When both triggers hold, the cap decides the plan. With a cap of 100 KiB, a state directory of
  // 120 measures as 0 room and one of 90 as 10; the target of 1 corresponds to being just under
  // the cap.
  if (over_cap) {
    // Room left under the cap stands for free space, measured afresh before each pool.
    const std::filesystem::path state = in.paths.state;
    ws::FreeSpaceMeasure measure = [state, cap]() -> std::optional<std::uint64_t> {
      auto size = host::dir_size_kib(state);
      // A size that cannot be read stays distinct from "no room left", which is 0.
      if (!size) return std::nullopt;
      return cap > *size ? cap - *size : 0;
    };
    outcome = ws::gc_plan(manager, 1, measure, sizer);
  } else {
    const std::filesystem::path work = manager.work_dir();
    ws::FreeSpaceMeasure measure = [work] { return host::free_kib(work); };
    outcome = ws::gc_plan(manager, target, measure, sizer);
  }
  // An outcome that only skipped young caches writes no line.
  if (outcome.stood_down) {
    append_audit_line(in.audit, "gc", "-", "-", gc_stood_down_detail(outcome));
  } else if (outcome.reaped != 0 || outcome.busy != 0) {
    append_audit_line(in.audit, "gc", "-", "-", gc_reclaimed_detail(outcome));
  }
}

asio::awaitable<void> gc_loop(GcInputs inputs, std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    // A fresh copy each round, because the call below moves it away; its shared pointers keep the
    // manager and tables alive while the pass runs.
    GcPassCall pass{inputs};
    try {
      (void)co_await core::sync::run_blocking(std::move(pass));
    } catch (const std::exception&) {
      // A pass that failed outright is dropped; the next tick tries again.
    }
  }
}

}  // namespace merovane::agent::serve
