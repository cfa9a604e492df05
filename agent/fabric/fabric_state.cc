/*
 * Keeps the table of services that clients offer on this worker, keyed by air id and service name,
 * together with the saved ports behind it. restore fills the table from fabric.json, assign gives
 * ports and saves them before it publishes them, and mark_forwarded makes a slot eligible for
 * probing. take_due then hands out probes and record brings their results back. file_mu_ guards
 * each read-change-write of the file in assign and release, table_mu_ guards the slots; where both
 * are held, file_mu_ is taken first, and the table lock is never held during disk work.
 */
#include "agent/fabric/fabric_state.h"
#include "agent/fabric/log_target.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/text/clip.h"

namespace merovane::agent::fabric {
namespace {


}  // namespace

// Values outside the range are pulled to its edge, not refused: a timeout of 0 becomes 100 ms and
// an idle period of 1 becomes 5 s. The upper edge is 365 days, 31,536,000,000 ms or 31,536,000 s.
ProbeLimits ProbeLimits::from_config(std::uint64_t probe_timeout_ms,
                                     std::uint64_t idle_probe_secs) {
  ProbeLimits l;
  // Clamped well below the duration types' limits: a configured 2^64 must not wrap to nothing.
  constexpr std::uint64_t kMaxMs = 86400000ull * 365;
  l.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(probe_timeout_ms, 100, kMaxMs));
  l.idle_period = std::chrono::seconds(std::clamp<std::uint64_t>(idle_probe_secs, 5, kMaxMs / 1000));
  return l;
}

// Gives the first control byte, or nothing. The optional is needed because a zero byte is itself a
// possible find. Without the unsigned cast, a platform with signed char would see UTF-8 bytes such
// as 0xc3 as negative and report them as below 0x20.
std::optional<char> path_control_char(std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return c;
  }
  return std::nullopt;
}

// file_ is built from path_ and from `dir` before dir_ takes `dir` over. Members are initialised
// in the order the class declares them, so path_, file_ and dir_ must be declared in that order.
FabricState::FabricState(std::filesystem::path path, std::pair<std::uint16_t, std::uint16_t> band,
                         ProbeLimits limits, core::fs::HeldDir dir)
    : path_(std::move(path)),
      file_(dir.held() ? dir.at(path_.filename().string()) : core::fs::FileAt::path(path_)),
      dir_(std::move(dir)),
      band_(band),
      limits_(limits) {}

// Reads the file without file_mu_, so it belongs before assign and release can run. The file
// stores no probe, so a slot gets a plain TCP one until the client's next offer replaces it, and a
// reason that says why it has no result yet.
void FabricState::restore() {
  std::size_t cut = 0;
  FabricFile file = read_assignments(file_, &cut);
  if (cut > 0) {
    MV_WARN(kFabricTarget, "fabric.json holds names longer than the limit - they are cut",
            {{"path", path_.string()},
             {"assignments", std::uint64_t{cut}},
             {"limit", std::uint64_t{kMaxServiceNameBytes}}});
  }
  std::lock_guard lock(table_mu_);
  for (const Assignment& a : file.assignments) {
    SlotKey key{a.air_id, a.service};
    // A slot already in the table wins over the file, and of two entries with the same key the
    // first one counts.
    if (table_.contains(key)) continue;
    FabricSlot slot;
    slot.service.name = a.service;
    slot.service.probe = FabricProbe::tcp();
    slot.entry.name = a.service;
    slot.entry.port = a.port;
    slot.entry.reason = std::string(kRestartedReason);
    slot.entry.air = a.air_id;
    table_.emplace(std::move(key), std::move(slot));
  }
}

// Works in the order check, allocate, save, publish. An error at any step returns with the table
// as it was, and one bad service refuses the whole offer.
tl::expected<std::vector<FabricEntry>, std::string> FabricState::assign(
    const std::string& air_id, const std::vector<FabricService>& services) {
  // Refused before anything is looked at: a name is kept in fabric.json and repeated in every
  // heartbeat, and the path goes into the request line as it is.
  for (const FabricService& s : services) {
    if (core::text::needs_clip(s.name, kMaxServiceNameBytes)) {
      return tl::unexpected(fmt::format(
          "service name '{}' holds {} bytes, more than the {} this worker takes - send a "
          "shorter one",
          core::text::clip_text(s.name, kMaxServiceNameBytes), s.name.size(),
          kMaxServiceNameBytes));
    }
    if (s.probe.kind != FabricProbe::Kind::http) continue;
    if (auto c = path_control_char(s.probe.path)) {
      return tl::unexpected(fmt::format(
          "service '{}' has an http probe path with the control character 0x{:02x} - the probe "
          "would send it into the service's request; fix the path",
          s.name, static_cast<unsigned char>(*c)));
    }
  }

  // Held to the end of the function: two offers reading the same file at once could otherwise both
  // pick the same free port.
  std::lock_guard file_lock(file_mu_);
  FabricFile file = read_assignments(file_);
  // A copy of the ports, so that allocation and the disk write run without table_mu_ and probes
  // are not held up by them.
  std::map<SlotKey, std::uint16_t> table_ports;
  {
    std::lock_guard lock(table_mu_);
    for (const auto& [key, slot] : table_) table_ports.emplace(key, slot.entry.port);
  }
  bool changed = false;
  auto allocated =
      allocate_ports(band_, file, table_ports, air_id, services, core::state::now_ts(), changed);
  if (!allocated) return tl::unexpected(allocated.error());
  const std::vector<std::uint16_t>& ports = *allocated;
  // Saved before the table or the caller learns of the ports. Published first, a port whose save
  // failed would be unknown after a restart and could go to another service. An offer that changes
  // nothing skips the write.
  if (changed) {
    file.schema = 1;
    auto written = write_assignments(file_, file);
    if (!written) {
      MV_WARN(kFabricTarget, "cannot save the fabric port assignments - offer refused",
              {{"path", path_.string()}, {"error", written.error()}});
      return tl::unexpected(fmt::format("cannot save {}: {}", path_.string(), written.error()));
    }
  }

  std::vector<FabricEntry> out;
  out.reserve(services.size());
  std::lock_guard lock(table_mu_);
  // Ports are matched to services by position, so allocate_ports must return one for each service
  // in the same order.
  for (std::size_t i = 0; i < services.size(); ++i) {
    const FabricService& s = services[i];
    SlotKey key{air_id, s.name};
    // A slot that exists keeps its state, failure count and running probe; only its service and
    // port are replaced. Repeating an offer therefore does not make a service that is up look new.
    auto [it, fresh] = table_.try_emplace(key);
    FabricSlot& slot = it->second;
    if (fresh) {
      slot.entry.name = s.name;
      slot.entry.air = air_id;
    }
    slot.service = s;
    slot.entry.port = ports[i];
    out.push_back(slot.entry);
  }
  return out;
}

// Names without a slot are ignored, not created, so this has to follow assign or restore. Until a
// slot is marked here, take_due passes over it.
void FabricState::mark_forwarded(const std::string& air_id, const std::vector<std::string>& names) {
  std::lock_guard lock(table_mu_);
  for (const auto& name : names) {
    if (auto it = table_.find(SlotKey{air_id, name}); it != table_.end()) it->second.forwarded = true;
  }
}

// Clears the table first and the file second, with the locks taken one after the other. A failed
// save is only logged: the slots are gone from the table by then, and the file keeps its entries.
void FabricState::release(const std::string& air_id, const std::vector<std::string>& names) {
  {
    std::lock_guard lock(table_mu_);
    for (const auto& name : names) {
      auto it = table_.find(SlotKey{air_id, name});
      if (it == table_.end()) continue;
      // A probe of the slot still running finds it gone; whoever waits for it wakes now.
      if (it->second.flight) it->second.flight->close();
      table_.erase(it);
    }
  }
  std::lock_guard file_lock(file_mu_);
  FabricFile file = read_assignments(file_);
  auto removed = std::erase_if(file.assignments, [&](const Assignment& a) {
    return a.air_id == air_id && std::find(names.begin(), names.end(), a.service) != names.end();
  });
  // Nothing matched, so the file is not rewritten.
  if (removed == 0) return;
  if (auto written = write_assignments(file_, file); !written) {
    MV_WARN(kFabricTarget, "cannot save the fabric port assignments after a release",
            {{"path", path_.string()}, {"error", written.error()}});
  }
}

// Copies made under the lock, so the caller may use them while probes go on changing the slots.
std::vector<FabricEntry> FabricState::entries() const {
  std::lock_guard lock(table_mu_);
  std::vector<FabricEntry> out;
  out.reserve(table_.size());
  for (const auto& [key, slot] : table_) out.push_back(slot.entry);
  return out;
}

// Returns the first name that is not up, with the reason, or nothing when all are. Without an air
// id one client's working slot is enough: if two clients offer "db" and one is down, "db" passes.
std::optional<std::pair<std::string, std::string>> FabricState::check_offered(
    const std::vector<std::string>& names, const std::optional<std::string>& air_id) const {
  std::lock_guard lock(table_mu_);
  for (const auto& name : names) {
    const FabricSlot* first = nullptr;
    bool up = false;
    for (const auto& [key, slot] : table_) {
      if (key.second != name) continue;
      if (air_id && key.first != *air_id) continue;
      // Remembered so that, if no slot is up, the reason comes from the first match.
      if (!first) first = &slot;
      if (slot.entry.state == FabricLinkState::up) {
        up = true;
        break;
      }
    }
    if (!first) return std::pair{name, std::string("not offered on this worker")};
    if (up) continue;
    if (first->entry.reason) return std::pair{name, *first->entry.reason};
    return std::pair{name, std::string(first->entry.state == FabricLinkState::down ? "down"
                                                                                   : "unknown")};
  }
  return std::nullopt;
}

// Collects the forwarded slots to probe now. With an idle period of 60 s, a slot that is up and
// last succeeded at 100000 is skipped at 130000 and due at 160000; a slot that is not up is due on
// every call. `force` lifts the idle wait, but not the forwarded check or the filter.
std::vector<DueProbe> FabricState::take_due(bool force, std::uint64_t now_ms,
                                            const ProbeFilter& filter) {
  const std::uint64_t idle_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     limits_.idle_period)
                                     .count());
  std::vector<DueProbe> due;
  std::lock_guard lock(table_mu_);
  for (auto& [key, slot] : table_) {
    if (!slot.forwarded) continue;
    if (filter.air_id && key.first != *filter.air_id) continue;
    if (filter.names &&
        std::find(filter.names->begin(), filter.names->end(), key.second) == filter.names->end()) {
      continue;
    }
    // A clock set back would make the unsigned subtraction wrap to a huge age, so it counts as 0.
    const std::uint64_t since = now_ms > slot.entry.last_ok_ms ? now_ms - slot.entry.last_ok_ms : 0;
    if (!force && slot.entry.state == FabricLinkState::up && since < idle_ms) continue;
    DueProbe d;
    d.key = key;
    d.probe = slot.service.probe;
    d.port = slot.entry.port;
    // One probe per slot at a time: a later caller gets the running flight, and only the one that
    // created it has `owned` set. The flight stays on the slot until record clears it or release
    // drops the slot.
    if (slot.flight) {
      d.flight = slot.flight;
    } else {
      slot.flight = std::make_shared<ProbeFlight>();
      d.flight = slot.flight;
      d.owned = true;
    }
    due.push_back(std::move(d));
  }
  return due;
}

// Takes a result only if the slot still carries this very flight. If the service was released, and
// perhaps offered again, while the probe ran, the flights differ and the old result is dropped.
void FabricState::record(const DueProbe& probe, const ProbeOutcome& outcome, std::uint64_t now_ms) {
  {
    std::lock_guard lock(table_mu_);
    auto it = table_.find(probe.key);
    if (it != table_.end() && it->second.flight == probe.flight) {
      FabricSlot& slot = it->second;
      slot.flight.reset();
      if (outcome.ok) {
        slot.failures = 0;
        slot.entry.state = FabricLinkState::up;
        slot.entry.last_ok_ms = now_ms;
        slot.entry.rtt_us = outcome.rtt_us;
        slot.entry.reason.reset();
      } else {
        const bool was_up = slot.entry.state == FabricLinkState::up;
        // Stops at the maximum instead of wrapping to 0, which would restart the count.
        slot.failures = slot.failures == UINT32_MAX ? UINT32_MAX : slot.failures + 1;
        // A slot that is up survives two failures in a row and goes down on the third; one that is
        // not up goes down on the first. A success in between sets the count back to 0.
        if (slot.failures >= 3 || !was_up) slot.entry.state = FabricLinkState::down;
        slot.entry.reason = outcome.reason;
      }
    }
  }
  // After the table is updated and unlocked, so those who wake find the new state and can take the
  // lock. It runs for a released slot too, whose flight release has already closed, so close must
  // bear a second call.
  probe.flight->close();
}

}  // namespace merovane::agent::fabric
