#pragma once
// Which roster rows carry fabric, and the key that tells the fabric supervisor when a running
// fabric worker must be stopped and started again: any edit of what its link or its forwards
// depend on.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/workers.h"
#include "core/fabric_offers.h"

namespace merovane::coord {

/// Enabled, not provisional, an ssh row of role "worker", with `fabric` set to true.
bool qualifies_for_fabric(const core::config::WorkerEntry& row);

/// The row's transport, host, role, machine key, port, jump host and remote daemon program
/// ("-" when absent) and the service list's JSON text, joined by "|". The port, jump host and
/// program are part of it so that their edits reach a running fabric worker too.
std::string fabric_key(const core::config::WorkerEntry& row, std::string_view services_json);

/// The services that may be forwarded: those whose target splits into host and port, with a
/// host that is loopback or listed in `allowed`; the ones left out for their host are returned
/// apart, for the warning.
struct FabricServices {
  std::vector<core::fabric::ServiceDecl> kept;
  std::vector<core::fabric::ServiceDecl> not_permitted;
};
FabricServices permitted_services(const std::vector<core::fabric::ServiceDecl>& offered,
                                  std::span<const std::string> allowed);

/// Worker id → fabric key of every qualifying row (the last row of an id wins); empty when the
/// pass is not active.
std::map<std::string, std::string> wanted_fabric(std::vector<core::config::WorkerEntry> rows,
                                                 bool active, std::string_view services_json);

}  // namespace merovane::coord
