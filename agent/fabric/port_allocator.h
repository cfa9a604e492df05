#pragma once
// Choosing the port of each offered service: the one the file already records for the pair,
// else the lowest port of the worker's band that nothing holds.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/fabric/fabric_file.h"
#include "proto/fabric.h"

namespace merovane::agent::fabric {

/// A slot's key: (air id, service name).
using SlotKey = std::pair<std::string, std::string>;

/// (low, high), both inclusive; a band whose high end lies below its low end has no port.
using PortBand = std::pair<std::uint16_t, std::uint16_t>;

/// The lowest port of `band` that `held` does not hold; none when every one is held.
std::optional<std::uint16_t> lowest_free_port(PortBand band, const std::set<std::uint16_t>& held);

/// One port per service of `services`, in their order, for the client `air_id`: the pair's
/// port recorded in `file` (kept even outside the band), else the port of its slot in
/// `table_ports` (the slot lost its line in the file), else the lowest band port that neither
/// the file nor the table holds. Every new port is appended to `file` with `now_ts`; `changed`
/// tells whether one was. The error is the band's exhaustion.
tl::expected<std::vector<std::uint16_t>, std::string> allocate_ports(
    PortBand band, FabricFile& file, const std::map<SlotKey, std::uint16_t>& table_ports,
    const std::string& air_id, const std::vector<proto::fabric::FabricService>& services,
    std::uint64_t now_ts, bool& changed);

}  // namespace merovane::agent::fabric
