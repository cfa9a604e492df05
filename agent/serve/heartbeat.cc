/*
 * Turns the daemon's present state into a heartbeat that fits one frame. Registry, fabric and
 * gauges are first gathered into plain inputs; these are then joined with the job table and the
 * presence verdict into admission, reasons and figures, with the stored texts cut; last, rows are
 * dropped if the message is still too big. The fitting must come after the building, since its
 * quick size estimate holds only for texts already cut.
 */
#include "agent/serve/heartbeat.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "agent/serve/limits.h"
#include "agent/serve/serve.h"
#include "core/text/clip.h"
#include "proto/frame.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;

/// Once its texts are cut, no fabric entry or repository load encodes longer than this (texts,
/// numbers and field names with their markers); a reason adds at most its bytes and this.
constexpr std::size_t kRowBound = 3072;
constexpr std::size_t kFieldBound = 16;

void clip_in_place(std::string& text, std::size_t max) {
  if (core::text::needs_clip(text, max)) text = core::text::clip_text(text, max);
}

// The limit is 2^54 - 1, the largest KiB count whose product with 1024 fits in 64 bits; anything
// above it saturates instead of wrapping.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  return kib > 18014398509481983ull ? UINT64_MAX : kib * 1024;
}

}  // namespace

HeartbeatInputs heartbeat_inputs(const ConnectionRegistry& registry,
                                 const fabric::FabricState* fabric, const HostGauges& gauges) {
  HeartbeatInputs in;
  {
    // Keyed by repository so that both maps below merge into one row each: a repository with a
    // running entry and two waiting jobs ends with running 1 and queued 2. One that only has
    // waiting jobs gets its row from the second loop.
    std::map<std::string, ctl::RepoLoad> repos;
    const RegistrySnapshot reg = registry.snapshot();
    for (const auto& [repo, entry] : reg.running) {
      auto& load = repos[repo];
      load.ident = repo;
      load.running = 1;
      load.since_ms = entry.since_ms;
    }
    for (const auto& [job, entry] : reg.waiting) {
      auto& load = repos[entry.repo];
      load.ident = entry.repo;
      ++load.queued;
    }
    for (auto& [repo, load] : repos) in.repos.push_back(std::move(load));
  }
  if (fabric != nullptr) in.fabric = fabric->entries();
  in.disk_free_kib = gauges.disk_free.load(std::memory_order_relaxed);
  in.mem_free = gauges.mem_free.load(std::memory_order_relaxed);
  // The gauge holds thousandths: 1500 is a load of 1.5.
  in.load1 = static_cast<double>(gauges.load1.load(std::memory_order_relaxed)) / 1000.0;
  in.disk_total_kib = gauges.disk_total.load(std::memory_order_relaxed);
  in.mem_total = gauges.mem_total.load(std::memory_order_relaxed);
  in.merovane_kb = gauges.merovane_kb.load(std::memory_order_relaxed);
  std::uint64_t cores = gauges.cpu_cores.load(std::memory_order_relaxed);
  // A count beyond 32 bits is reported as 0, because a plain cast would give a believable wrong
  // number: 2^32 + 8 would become 8.
  in.cpu_cores = cores > UINT32_MAX ? 0 : static_cast<std::uint32_t>(cores);
  return in;
}

ctl::Heartbeat build_heartbeat(std::uint64_t seq, jobs::JobTable& jobs,
                               const presence::PresenceState& presence, HeartbeatInputs in,
                               std::uint32_t slots) {
  const bool degraded = jobs.degraded.load(std::memory_order_acquire);
  const bool restarting = jobs.restarting.load(std::memory_order_acquire);
  // Asked once and kept, since the call can itself end an expired drain; the reasons and the
  // admission below thus rest on the same answer.
  const bool drain_request = jobs.is_draining();
  const bool draining = drain_request || restarting;

  ctl::Heartbeat hb;
  hb.seq = seq;
  hb.ts_ms = now_ms();
  hb.load1 = in.load1;
  hb.mem_free = in.mem_free;
  const auto& sig = presence.signals;
  const auto& v = presence.verdict;
  // An unknown thermal state is sent as 0, the same as a known level of 0.
  hb.thermal_pressure = sig.thermal_known ? sig.thermal_level : 0;
  hb.on_ac = sig.power == presence::PowerSource::kMains;
  hb.human_present = v.present;
  // The verdict's own note wins; "absent" is the fallback for an away verdict without one.
  if (v.note) {
    hb.presence_reason = v.note;
  } else if (v.kind == presence::PresenceKind::kAway) {
    hb.presence_reason = "absent";
  }
  // Rounded down, so 12.9 gives 12. A missing, zero or negative idle time leaves the field
  // untouched.
  if (sig.input_idle_secs && *sig.input_idle_secs > 0) {
    hb.human_idle_secs = static_cast<std::uint64_t>(std::floor(*sig.input_idle_secs));
  }
  hb.jobs_running = jobs.running_count();
  hb.disk_free = kib_to_bytes(in.disk_free_kib);

  if (presence.veto) hb.reasons.push_back(*presence.veto);
  hb.reasons.insert(hb.reasons.end(), v.reasons.begin(), v.reasons.end());
  if (degraded) hb.reasons.emplace_back(kDegradedReason);
  // A restart hides a requested drain, so at most one of these two texts is sent.
  if (restarting) {
    hb.reasons.emplace_back(kRestartingReason);
  } else if (drain_request) {
    hb.reasons.emplace_back(kDrainReason);
  }
  // Draining outranks paused, and paused outranks open. A degraded daemon that is also draining
  // reports drain, though its degraded reason stays in the list. The verdict's `claimable` counts
  // only in the open case.
  if (draining) {
    hb.admission = ctl::Admission::drain;
    hb.claimable = false;
  } else if (degraded || presence.veto) {
    hb.admission = ctl::Admission::paused;
    hb.claimable = false;
  } else {
    hb.admission = ctl::Admission::open;
    hb.claimable = v.claimable;
  }
  hb.slots = slots;
  hb.fabric = std::move(in.fabric);
  hb.disk_total = kib_to_bytes(in.disk_total_kib);
  hb.mem_total = in.mem_total;
  hb.merovane_kb = in.merovane_kb;
  hb.cpu_cores = in.cpu_cores;
  hb.repos = std::move(in.repos);
  // Reasons carry texts that peers and files stored; a heartbeat must encode whatever they hold.
  for (auto& reason : hb.reasons) clip_in_place(reason, kEchoedTextBytes);
  if (hb.presence_reason) clip_in_place(*hb.presence_reason, kEchoedTextBytes);
  for (auto& repo : hb.repos) clip_in_place(repo.ident, kListedTextBytes);
  // Fabric names and air ids come from offers and from fabric.json, the reasons from probes.
  for (auto& entry : hb.fabric) {
    clip_in_place(entry.name, kListedTextBytes);
    clip_in_place(entry.air, kListedTextBytes);
    if (entry.reason) clip_in_place(*entry.reason, kEchoedTextBytes);
  }
  return hb;
}

HeartbeatCut fit_heartbeat(ctl::Heartbeat& hb) {
  HeartbeatCut cut;
  const std::size_t rows = hb.fabric.size() + hb.repos.size();
  std::size_t reason_bytes = 0;
  for (const auto& r : hb.reasons) reason_bytes += r.size() + kFieldBound;
  if (hb.presence_reason) reason_bytes += hb.presence_reason->size();
  // A cheap upper bound that spares the trial encodings: every row is taken at its full bound,
  // with one more for the remaining fields. Ten rows without reasons count as 11 * 3072 = 33792
  // bytes.
  if ((rows + 1) * kRowBound + reason_bytes < proto::frame::kMaxPayload) return cut;
  // Fabric entries go first, from the end.
  auto keep_all_but = [&](std::size_t drop) {
    // Works on a copy, so trying a cut leaves `hb` as it was. With 5 fabric entries and 3
    // repositories, a drop of 6 removes all 5 entries and the last repository.
    ctl::Heartbeat kept = hb;
    const std::size_t from_fabric = std::min(drop, kept.fabric.size());
    kept.fabric.resize(kept.fabric.size() - from_fabric);
    kept.repos.resize(kept.repos.size() - std::min(drop - from_fabric, kept.repos.size()));
    return kept;
  };
  const std::size_t lo = fewest_left_out(
      rows, [&](std::size_t drop) { return fits_one_frame(ctl::Control(keep_all_but(drop))); });
  // The bound above is pessimistic, so the real encoding may fit with nothing dropped.
  if (lo == 0) return cut;
  // Counted before `hb` is replaced, because the split needs the original number of fabric
  // entries: 6 dropped out of 5 entries and 3 repositories is 5 and 1.
  cut.fabric_left_out = std::min(lo, hb.fabric.size());
  cut.repos_left_out = lo - cut.fabric_left_out;
  hb = keep_all_but(lo);
  return cut;
}

}  // namespace merovane::agent::serve
