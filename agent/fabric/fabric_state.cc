#include "agent/fabric/fabric_state.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "core/text/clip.h"
#include "proto/json/record.h"
#include "proto/json/value.h"

namespace merovane::agent::fabric {
namespace {

namespace json = proto::json;
constexpr std::string_view kFabricTarget = "merovaned::fabric";

constexpr std::string_view kFileKeys[] = {"schema", "assignments"};
constexpr std::string_view kAssignmentKeys[] = {"air_id", "service", "port", "since_ts"};

std::optional<Assignment> read_assignment(const json::Value& v) {
  json::RecordReader r(v, kAssignmentKeys, json::UnknownKeys::kSkip, "struct Assignment");
  Assignment a;
  a.air_id = r.text(0, json::Need::kRequired);
  a.service = r.text(1, json::Need::kRequired);
  a.port = static_cast<std::uint16_t>(r.u64(2, json::Need::kRequired, 65535));
  a.since_ts = r.u64(3, json::Need::kRequired);
  if (!r.ok()) return std::nullopt;
  return a;
}

std::optional<FabricFile> read_file_value(const json::Value& v) {
  json::RecordReader r(v, kFileKeys, json::UnknownKeys::kSkip, "struct FabricFile");
  FabricFile file;
  file.schema = r.u32(0, json::Need::kDefault);
  if (!r.ok()) return std::nullopt;
  if (const json::Value* list = r.get(1)) {
    if (!list->is_array()) return std::nullopt;
    for (const json::Value& item : list->items) {
      auto a = read_assignment(item);
      if (!a) return std::nullopt;
      file.assignments.push_back(std::move(*a));
    }
  }
  return file;
}

std::uint16_t lowest_free_port(std::pair<std::uint16_t, std::uint16_t> band,
                               const std::set<std::uint16_t>& held, bool& found) {
  found = false;
  for (std::uint32_t p = band.first; p <= band.second; ++p) {
    if (!held.contains(static_cast<std::uint16_t>(p))) {
      found = true;
      return static_cast<std::uint16_t>(p);
    }
  }
  return 0;
}

}  // namespace

std::uint64_t unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ProbeLimits ProbeLimits::from_config(std::uint64_t probe_timeout_ms,
                                     std::uint64_t idle_probe_secs) {
  ProbeLimits l;
  // Clamped well below the duration types' limits: a configured 2^64 must not wrap to nothing.
  constexpr std::uint64_t kMaxMs = 86400000ull * 365;
  l.timeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(probe_timeout_ms, 100, kMaxMs));
  l.idle_period = std::chrono::seconds(std::clamp<std::uint64_t>(idle_probe_secs, 5, kMaxMs / 1000));
  return l;
}

FabricFile parse_assignments(std::string_view text, std::size_t* cut) {
  auto value = json::parse(text);
  if (!value) return {};
  auto file = read_file_value(*value);
  if (!file) return {};
  // Whatever the file holds (an older daemon took any name, or it was edited), a name comes back
  // in every heartbeat: cut as every stored text is, never refused.
  for (Assignment& a : file->assignments) {
    const bool long_name = core::text::needs_clip(a.air_id, kMaxServiceNameBytes) ||
                           core::text::needs_clip(a.service, kMaxServiceNameBytes);
    if (!long_name) continue;
    a.air_id = core::text::clip_text(a.air_id, kMaxServiceNameBytes);
    a.service = core::text::clip_text(a.service, kMaxServiceNameBytes);
    if (cut) ++*cut;
  }
  return std::move(*file);
}

FabricFile read_assignments(const std::filesystem::path& path, std::size_t* cut) {
  auto text = core::fs::read_file(path);
  if (!text) return {};
  return parse_assignments(*text, cut);
}

std::string assignments_text(const FabricFile& file) {
  std::vector<json::Value> items;
  items.reserve(file.assignments.size());
  for (const Assignment& a : file.assignments) {
    std::vector<json::Member> m;
    m.push_back({"air_id", json::Value::string(a.air_id)});
    m.push_back({"service", json::Value::string(a.service)});
    m.push_back({"port", json::Value::number(a.port)});
    m.push_back({"since_ts", json::Value::number(a.since_ts)});
    items.push_back(json::Value::object(std::move(m)));
  }
  std::vector<json::Member> top;
  top.push_back({"schema", json::Value::number(file.schema)});
  top.push_back({"assignments", json::Value::array(std::move(items))});
  std::string out;
  json::write_pretty(out, json::Value::object(std::move(top)));
  return out;
}

tl::expected<void, std::string> write_assignments(const std::filesystem::path& path,
                                                  const FabricFile& file) {
  // Durable: after a crash the assignments must not read as empty, or a port could be handed out
  // twice.
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = core::fs::write_file_atomic(path, assignments_text(file), options); !written) {
    return tl::unexpected(written.error().text());
  }
  return {};
}

std::optional<char> path_control_char(std::string_view path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return c;
  }
  return std::nullopt;
}

FabricState::FabricState(std::filesystem::path path, std::pair<std::uint16_t, std::uint16_t> band,
                         ProbeLimits limits)
    : path_(std::move(path)), band_(band), limits_(limits) {}

void FabricState::restore() {
  std::size_t cut = 0;
  FabricFile file = read_assignments(path_, &cut);
  if (cut > 0) {
    MV_WARN(kFabricTarget, "fabric.json holds names longer than the limit - they are cut",
            {{"path", path_.string()},
             {"assignments", std::uint64_t{cut}},
             {"limit", std::uint64_t{kMaxServiceNameBytes}}});
  }
  std::lock_guard lock(table_mu_);
  for (const Assignment& a : file.assignments) {
    SlotKey key{a.air_id, a.service};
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

  std::lock_guard file_lock(file_mu_);
  FabricFile file = read_assignments(path_);
  bool changed = false;
  std::vector<std::uint16_t> ports;
  ports.reserve(services.size());
  {
    // A port is free only when neither the file nor the table holds it: after an outside edit
    // of the file the table still knows which ports its slots use.
    std::set<std::uint16_t> held;
    for (const Assignment& a : file.assignments) held.insert(a.port);
    std::map<SlotKey, std::uint16_t> table_ports;
    {
      std::lock_guard lock(table_mu_);
      for (const auto& [key, slot] : table_) {
        held.insert(slot.entry.port);
        table_ports.emplace(key, slot.entry.port);
      }
    }
    for (const FabricService& s : services) {
      auto recorded = std::find_if(file.assignments.begin(), file.assignments.end(),
                                   [&](const Assignment& a) {
                                     return a.air_id == air_id && a.service == s.name;
                                   });
      if (recorded != file.assignments.end()) {
        ports.push_back(recorded->port);
        continue;
      }
      std::uint16_t port = 0;
      if (auto t = table_ports.find(SlotKey{air_id, s.name}); t != table_ports.end()) {
        // The table's slot lost its line in the file: the line comes back with the same port.
        port = t->second;
      } else {
        bool found = false;
        port = lowest_free_port(band_, held, found);
        if (!found) {
          const std::uint32_t slots =
              band_.second >= band_.first ? std::uint32_t{band_.second} - band_.first + 1 : 0;
          return tl::unexpected(fmt::format("band exhausted: {} slots all assigned ({}..={})",
                                            slots, band_.first, band_.second));
        }
      }
      held.insert(port);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      file.assignments.push_back(
          Assignment{air_id, s.name, port, secs > 0 ? static_cast<std::uint64_t>(secs) : 0});
      changed = true;
      ports.push_back(port);
    }
  }
  if (changed) {
    file.schema = 1;
    auto written = write_assignments(path_, file);
    if (!written) {
      MV_WARN(kFabricTarget, "cannot save the fabric port assignments - offer refused",
              {{"path", path_.string()}, {"error", written.error()}});
      return tl::unexpected(fmt::format("cannot save {}: {}", path_.string(), written.error()));
    }
  }

  std::vector<FabricEntry> out;
  out.reserve(services.size());
  std::lock_guard lock(table_mu_);
  for (std::size_t i = 0; i < services.size(); ++i) {
    const FabricService& s = services[i];
    SlotKey key{air_id, s.name};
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

void FabricState::mark_forwarded(const std::string& air_id, const std::vector<std::string>& names) {
  std::lock_guard lock(table_mu_);
  for (const auto& name : names) {
    if (auto it = table_.find(SlotKey{air_id, name}); it != table_.end()) it->second.forwarded = true;
  }
}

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
  FabricFile file = read_assignments(path_);
  auto removed = std::erase_if(file.assignments, [&](const Assignment& a) {
    return a.air_id == air_id && std::find(names.begin(), names.end(), a.service) != names.end();
  });
  if (removed == 0) return;
  if (auto written = write_assignments(path_, file); !written) {
    MV_WARN(kFabricTarget, "cannot save the fabric port assignments after a release",
            {{"path", path_.string()}, {"error", written.error()}});
  }
}

std::vector<FabricEntry> FabricState::entries() const {
  std::lock_guard lock(table_mu_);
  std::vector<FabricEntry> out;
  out.reserve(table_.size());
  for (const auto& [key, slot] : table_) out.push_back(slot.entry);
  return out;
}

std::optional<std::pair<std::string, std::string>> FabricState::check_offered(
    const std::vector<std::string>& names, const std::optional<std::string>& air_id) const {
  std::lock_guard lock(table_mu_);
  for (const auto& name : names) {
    const FabricSlot* first = nullptr;
    bool up = false;
    for (const auto& [key, slot] : table_) {
      if (key.second != name) continue;
      if (air_id && key.first != *air_id) continue;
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
    const std::uint64_t since = now_ms > slot.entry.last_ok_ms ? now_ms - slot.entry.last_ok_ms : 0;
    if (!force && slot.entry.state == FabricLinkState::up && since < idle_ms) continue;
    DueProbe d;
    d.key = key;
    d.probe = slot.service.probe;
    d.port = slot.entry.port;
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
        slot.failures = slot.failures == UINT32_MAX ? UINT32_MAX : slot.failures + 1;
        if (slot.failures >= 3 || !was_up) slot.entry.state = FabricLinkState::down;
        slot.entry.reason = outcome.reason;
      }
    }
  }
  probe.flight->close();
}

}  // namespace merovane::agent::fabric
