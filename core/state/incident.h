#pragma once
// The incident ledger `incidents.jsonl` in the home: one Incident per line, append-only, rotated
// to "incidents.jsonl.1" past 512 KiB. A latch opens with an until_cleared line of its key, repeats
// with further ones and closes with a resolved line; the open latches are worked out afresh from
// both files on every read. Nothing here reports an error; only an append the ledger refuses logs
// (see ledger::append_line).
//
//   incident::append(paths, incident::daemon_not_running("w1", link_error, manager_text));
//   for (const auto& latch : incident::open_latches_aged(paths)) { ... latch.seen ... }

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/paths.h"
#include "core/state/clock.h"
#include "proto/error_code.h"

namespace merovane::core::incident {

enum class IncidentKind : std::uint8_t { kOccupied, kUnavailable, kNeedsYou, kDetached, kInfo };

/// The wire name: "occupied", "unavailable", "needs_you", "detached", "info". The fleet report
/// keys its counts by it.
std::string_view kind_name(IncidentKind kind);
/// The diagnostic text: "Occupied", "Unavailable", "NeedsYou", "Detached", "Info".
std::string_view kind_label(IncidentKind kind);
std::optional<IncidentKind> kind_from_name(std::string_view name);

enum class Latch : std::uint8_t {
  kMomentary,     ///< a one-off event
  kUntilCleared,  ///< opens the latch of its key, or repeats it while open
  kResolved,      ///< clears the latch of its key
};

/// "momentary", "until_cleared", "resolved".
std::string_view latch_name(Latch latch);
std::optional<Latch> latch_from_name(std::string_view name);

/// One line of incidents.jsonl, fields in wire order.
struct Incident {
  std::uint32_t schema = 1;
  std::uint64_t ts = 0;  ///< Unix seconds
  proto::error::MachineCode code = proto::error::MachineCode::transient;
  IncidentKind kind = IncidentKind::kInfo;
  std::string key;
  Latch latch = Latch::kMomentary;
  std::optional<std::string> worker;
  std::optional<std::string> repo;
  std::optional<std::string> job_id;
  std::string headline;
  std::string detail;
  std::vector<std::string> actions;
  bool attended = false;
  std::optional<std::string> actor;
  std::optional<std::string> session;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> via;
  std::optional<std::string> before;
  std::optional<std::string> after;

  bool operator==(const Incident&) const = default;
};

/// One open latch.
struct AgedLatch {
  Incident latest;        ///< the newest until_cleared line of the key
  std::uint64_t first_ts = 0;  ///< ts of the line that opened the latch
  std::uint64_t seen = 0;      ///< until_cleared lines since it opened, the opening one included

  bool operator==(const AgedLatch&) const = default;
};

/// The compact line of an incident, all 19 keys in wire order, newline included.
std::string incident_line(const Incident& incident);

/// Reads one line: keys in any order, unknown keys ignored; a repeated key, a wrong type, null
/// where the value is not optional, a number out of range, or an unknown kind or latch name
/// rejects it. An unknown code name reads as unrecognised.
tl::expected<Incident, std::string> parse_incident(std::string_view line);

/// Appends the incident to incidents.jsonl, unless it is until_cleared and repeats the newest line
/// of its open latch (same key, headline, detail, code and kind) less than 3600 s after it.
void append(const paths::Paths& paths, const Incident& incident);

/// The incidents with ts >= since of "incidents.jsonl.1" then "incidents.jsonl", in line order.
std::vector<Incident> read_since(const paths::Paths& paths, std::uint64_t since);

/// The open latches ordered by first_ts, oldest first.
std::vector<AgedLatch> open_latches_aged(const paths::Paths& paths);

/// The newest until_cleared line of each open latch, ordered by its ts, oldest first.
std::vector<Incident> open_latches(const paths::Paths& paths);

/// "<worker>: worker program not running", opening the latch "daemon:<worker>".
Incident daemon_not_running(std::string_view worker, std::string_view link,
                            std::string_view manager);
/// "<worker> is serving again", clearing the latch "daemon:<worker>".
Incident daemon_serving_again(std::string_view worker);
/// "<worker>: ssh host key not pinned or changed", opening the latch "host-key:<worker>": ssh
/// refused the worker's host key, which nothing on the worker can mend. `link` is the link's
/// last failure, `pin_file` the coordinator's known_hosts and `host` the worker's host.
Incident host_key_refused(std::string_view worker, std::string_view link,
                          std::string_view pin_file, std::string_view host);
/// "<worker>'s ssh host key is accepted again", clearing the latch "host-key:<worker>".
Incident host_key_accepted(std::string_view worker);
/// "the local network answers again - <worker> is back", clearing "local-network:this-mac".
Incident local_network_answers_again(std::string_view worker);

}  // namespace merovane::core::incident
