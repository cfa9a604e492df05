#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace merovane::agent::relay {

/// The bytes of one lane-0 frame holding the gate preface that names `member`.
tl::expected<std::vector<std::uint8_t>, std::string> gate_preface(const std::string& member);

/// The body of `relay-stdio`: connects to the home's daemon socket, sends the gate preface when
/// MEROVANE_GATE_MEMBER names a member, then copies standard input to the socket and the socket
/// to standard output until either direction ends, and ends the process itself (0 when a
/// direction reached its end, 75 when one failed). Returns only with an error text, before any
/// copying started.
std::string relay_stdio();

}  // namespace merovane::agent::relay
