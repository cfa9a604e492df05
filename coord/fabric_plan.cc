/*
 * Decides from the roster which workers should carry fabric and with what settings, as a map that
 * can be compared with what is running. The functions keep no state, so equal input gives equal
 * keys.
 */
#include "coord/fabric_plan.h"

#include "coord/roster_rows.h"

namespace merovane::coord {

bool qualifies_for_fabric(const core::config::WorkerEntry& row) {
  return row.enabled && !row.provisional && row.transport == "ssh" && row.role == "worker" &&
         row.fabric.value_or(false);
}

// A row with only host "a" set and services "[]" gives "ssh|a|worker|-|-|-|-|[]". The dash keeps
// each absent field's place, so a value cannot seem to move to its neighbour.
std::string fabric_key(const core::config::WorkerEntry& row, std::string_view services_json) {
  auto or_dash = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::string key = row.transport;
  key += '|' + or_dash(row.host);
  key += '|' + row.role;
  key += '|' + or_dash(row.machine_key);
  key += '|' + (row.port ? std::to_string(*row.port) : std::string("-"));
  key += '|' + or_dash(row.proxy_jump);
  key += '|' + or_dash(row.remote_merovaned);
  key += '|';
  key += services_json;
  return key;
}

FabricServices permitted_services(const std::vector<core::fabric::ServiceDecl>& offered,
                                  std::span<const std::string> allowed) {
  FabricServices out;
  for (const auto& decl : offered) {
    auto hp = decl.air_host_port();
    // A target that does not split goes into neither list, so no warning can name it.
    if (!hp) continue;
    if (core::fabric::air_target_allowed(hp->first, allowed)) {
      out.kept.push_back(decl);
    } else {
      out.not_permitted.push_back(decl);
    }
  }
  return out;
}

std::map<std::string, std::string> wanted_fabric(std::vector<core::config::WorkerEntry> rows,
                                                 bool active, std::string_view services_json) {
  std::map<std::string, std::string> wanted;
  if (!active) return wanted;
  // Duplicates are settled before the test, so a row that was dropped cannot bring its id back.
  for (const auto& row : dedupe_rows(std::move(rows)).rows) {
    if (qualifies_for_fabric(row)) wanted[row.id] = fabric_key(row, services_json);
  }
  return wanted;
}

}  // namespace merovane::coord
