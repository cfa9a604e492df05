#include "agent/fabric/port_allocator.h"

#include <algorithm>

#include <fmt/format.h>

namespace merovane::agent::fabric {

std::optional<std::uint16_t> lowest_free_port(PortBand band, const std::set<std::uint16_t>& held) {
  for (std::uint32_t p = band.first; p <= band.second; ++p) {
    if (!held.contains(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

tl::expected<std::vector<std::uint16_t>, std::string> allocate_ports(
    PortBand band, FabricFile& file, const std::map<SlotKey, std::uint16_t>& table_ports,
    const std::string& air_id, const std::vector<proto::fabric::FabricService>& services,
    std::uint64_t now_ts, bool& changed) {
  changed = false;
  std::vector<std::uint16_t> ports;
  ports.reserve(services.size());
  // A port is free only when neither the file nor the table holds it: after an outside edit
  // of the file the table still knows which ports its slots use.
  std::set<std::uint16_t> held;
  for (const Assignment& a : file.assignments) held.insert(a.port);
  for (const auto& [key, port] : table_ports) held.insert(port);
  for (const auto& s : services) {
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
    } else if (auto free = lowest_free_port(band, held)) {
      port = *free;
    } else {
      const std::uint32_t slots =
          band.second >= band.first ? std::uint32_t{band.second} - band.first + 1 : 0;
      return tl::unexpected(fmt::format("band exhausted: {} slots all assigned ({}..={})", slots,
                                        band.first, band.second));
    }
    held.insert(port);
    file.assignments.push_back(Assignment{air_id, s.name, port, now_ts});
    changed = true;
    ports.push_back(port);
  }
  return ports;
}

}  // namespace merovane::agent::fabric
