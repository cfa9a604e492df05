#pragma once
// The worker's side of the fabric: one slot per (air id, service) that a client's coordinator
// offered, its port from the worker's band, and what the probes last saw behind the port. The
// ports live in `fabric.json` (fabric_file.h, chosen by port_allocator.h) so a client's services
// keep them across daemon restarts; this table lives in memory and is rebuilt from the file at
// start-up.
//
//   auto fabric = std::make_shared<FabricState>(paths.fabric_json(), band, limits);
//   fabric->restore();                                  // once, before anything else
//   auto bound = fabric->assign(air, services);         // blocking pool: reads, syncs, renames
//   fabric->mark_forwarded(air, names);                 // now the probes look at them
//   co_await probe_with_timeout(fabric, ProbePass{});   // probe.h
//   if (auto lost = fabric->check_offered(names, job_air)) refuse(lost->first, lost->second);
//
// Locks: the table lock guards the slots and is held only for short work that never waits; the
// file lock serialises every read-modify-write of fabric.json and takes the table lock inside it,
// never the reverse.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/fabric/fabric_file.h"
#include "agent/fabric/port_allocator.h"
#include "core/fs/held_dir.h"
#include "core/sync/notifier.h"
#include "proto/fabric.h"

namespace merovane::agent::fabric {

using proto::fabric::FabricEntry;
using proto::fabric::FabricLinkState;
using proto::fabric::FabricProbe;
using proto::fabric::FabricService;

/// The reason a slot rebuilt from fabric.json carries until its client comes back.
inline constexpr std::string_view kRestartedReason =
    "daemon restarted - awaiting the fabric supervisor";

/// How long probes may take and how often a healthy service is looked at.
struct ProbeLimits {
  /// The bound of one probe, connection and exchange included; at least 100 ms.
  std::chrono::milliseconds timeout{2000};
  /// An up slot is probed again, unforced, once its last success is this old; at least 5 s.
  std::chrono::seconds idle_period{60};
  /// How long the tcp probe waits for a byte before silence counts as alive.
  std::chrono::milliseconds tcp_silence{300};

  /// The configuration's values raised to their floors.
  static ProbeLimits from_config(std::uint64_t probe_timeout_ms, std::uint64_t idle_probe_secs);
};

/// One probe in progress: closed when its outcome is recorded (or dropped), so a second pass that
/// finds the slot busy waits for that outcome instead of probing again.
using ProbeFlight = core::sync::Notifier;

/// One entry of the table.
struct FabricSlot {
  FabricService service;  ///< as last offered (or rebuilt at start-up with a tcp probe)
  FabricEntry entry;      ///< what the worker reports; entry.port is also the probed port
  std::uint32_t failures = 0;  ///< consecutive failed probes since the last success
  bool forwarded = false;      ///< the client reported the forward up; only these are probed
  std::shared_ptr<ProbeFlight> flight;  ///< the probe running now, if any
};

/// A probe a pass is to run or wait for.
struct DueProbe {
  SlotKey key;
  FabricProbe probe;
  std::uint16_t port = 0;
  std::shared_ptr<ProbeFlight> flight;
  bool owned = false;  ///< this pass started it (else another pass's probe is awaited)
};

/// What a probe found.
struct ProbeOutcome {
  bool ok = false;
  std::string reason;       ///< the failure text
  std::uint64_t rtt_us = 0;  ///< success: connection and exchange
};

/// Which slots a pass looks at.
struct ProbeFilter {
  /// Only slots of these service names; none: every slot.
  std::optional<std::vector<std::string>> names;
  /// Only slots of this air id; none: any air id.
  std::optional<std::string> air_id;
};

class FabricState {
 public:
  /// `band` is (low, high), both inclusive; a band whose high end lies below its low end has no
  /// port.
  /// `dir`, when held, is the directory of `path` the daemon keeps open: the file is read and
  /// replaced there, whatever `path` leads to by then.
  FabricState(std::filesystem::path path, std::pair<std::uint16_t, std::uint16_t> band,
              ProbeLimits limits, core::fs::HeldDir dir = {});

  const std::filesystem::path& path() const { return path_; }
  std::pair<std::uint16_t, std::uint16_t> band() const { return band_; }
  const ProbeLimits& limits() const { return limits_; }

  /// Rebuilds the table from fabric.json: one slot per first assignment of a key, tcp probe, not
  /// forwarded, state unknown with the restart reason. Once, before any other use.
  void restore();

  /// One port per offered service, in offer order (an offer holding a service name longer than
  /// kMaxServiceNameBytes, or an http probe path with a control character, is refused whole): the pair's recorded port (kept even outside
  /// the band), else the lowest band port that neither the file nor the table holds. New
  /// assignments are saved (synced, renamed) before any slot changes, so a refused offer leaves
  /// the table and the file as they were. Blocks on the file: call it off the runtime.
  tl::expected<std::vector<FabricEntry>, std::string> assign(const std::string& air_id,
                                                             const std::vector<FabricService>& services);
  /// Sets `forwarded` on each existing slot (air id, name); other names are ignored.
  void mark_forwarded(const std::string& air_id, const std::vector<std::string>& names);
  /// Removes the slots and their assignments; the file is rewritten only when it held one. Blocks
  /// on the file: call it off the runtime.
  void release(const std::string& air_id, const std::vector<std::string>& names);
  /// A copy of every slot's entry, in key order.
  std::vector<FabricEntry> entries() const;

  /// None when every name is served, else (name, why) for the first that is not. A job with an
  /// air id is served only by its own client's slots; one without by any client's.
  std::optional<std::pair<std::string, std::string>> check_offered(
      const std::vector<std::string>& names, const std::optional<std::string>& air_id) const;

  /// The slots a pass must probe at `now_ms` (Unix milliseconds): forwarded ones that match the
  /// filter and are forced, not up, or idle for a period. A slot already being probed is
  /// returned with that probe's flight to wait for; the others get a new flight of their own.
  std::vector<DueProbe> take_due(bool force, std::uint64_t now_ms, const ProbeFilter& filter);
  /// Records the outcome of an owned probe (dropped when its slot is gone or was replaced) and
  /// closes its flight.
  void record(const DueProbe& probe, const ProbeOutcome& outcome, std::uint64_t now_ms);

 private:
  std::filesystem::path path_;
  core::fs::FileAt file_;  ///< path_, in the directory held when there is one
  core::fs::HeldDir dir_;  ///< keeps file_'s directory open
  std::pair<std::uint16_t, std::uint16_t> band_;
  ProbeLimits limits_;
  mutable std::mutex table_mu_;
  std::map<SlotKey, FabricSlot> table_;
  std::mutex file_mu_;
};

/// The first control character (below 0x20, or 0x7f) of an http probe's path, which would put
/// bytes of the client's choosing into the request; none for a clean path.
std::optional<char> path_control_char(std::string_view path);

}  // namespace merovane::agent::fabric
