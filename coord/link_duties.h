#pragma once
// The link-end duties of the coordinator: restarting a dead worker daemon through its service
// manager, and noticing that this process is refused its local network while the internet
// answers (then starting over once, or recording that a person must turn the switch on).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "coord/daemon_repair.h"
#include "coord/supervisor.h"
#include "core/platform_words.h"
#include "core/state/incident.h"

namespace merovane::coord {

/// The waits, files and programs of the duties; tests inject short limits, fakes and an exit
/// that does not end the test program.
struct DutySettings {
  /// Whether the platform can refuse a process its local network (a macOS privacy setting).
  /// Linux has no such setting: there the local-network check does nothing at all, so an
  /// unreachable gateway or a missing `ping` never restarts the coordinator.
  bool local_network_privacy = core::platform::kPlatform.local_network_privacy;
  /// How long one repair script may run.
  std::chrono::milliseconds repair_limit = std::chrono::seconds(20);
  /// How long the gateway ping may take (its own timeout is 2 s).
  std::chrono::milliseconds ping_limit = std::chrono::seconds(3);
  /// A restart for local-network blindness at most this often; later ones record the incident.
  std::uint64_t reexec_window_s = 600;
  /// The kernel's IPv4 route table, where the default gateway is read.
  std::filesystem::path route_table = "/proc/net/route";
  /// The ping program (found on the search path unless a path).
  std::string ping_program = "ping";
  /// Ends the process so the service manager starts a fresh one; default: flush the log and
  /// `_exit(0)`.
  std::function<void()> exit_process;
  /// Unix seconds now; default the ledgers' clock.
  std::function<std::uint64_t()> now;
};

/// What the local network said to this process.
enum class LanAnswer { yes, no, unknown };

/// The default IPv4 gateway in dotted form from the text of /proc/net/route (the first row with
/// destination and mask 0 and a gateway not 0), or none.
std::optional<std::string> default_gateway(std::string_view route_table);

/// Pings the default gateway once. Reads the route table on the blocking pool.
asio::awaitable<LanAnswer> lan_answers_this_process(DutySettings settings);

/// Whether another roster row, off the local network, has a live-map entry that is not down.
/// Reads workers.toml: call it from the blocking pool.
bool another_worker_live_off_lan(const core::paths::Paths& paths, const LiveMap& map,
                                 const std::string& worker);

/// Restarts the process when the last such restart is at least the window ago (writing the
/// marker first; when it cannot be written, records the incident and keeps running); otherwise
/// appends the incident. Blocks (file writes): call it from the blocking pool.
void reexec_for_lan_blindness(const core::paths::Paths& paths, const std::string& worker,
                              const DutySettings& settings);

/// The incident "this Mac is not allowed to reach its local network" for `worker` at `ts`.
core::incident::Incident local_network_refused(std::string_view worker, std::uint64_t ts);

/// The duties the supervisor calls at each link end.
class CoordDuties : public LinkDuties {
 public:
  CoordDuties(std::shared_ptr<const LinkContext> ctx, DutySettings settings = {});
  asio::awaitable<void> check_local_network(const LinkEndReport& report) override;
  asio::awaitable<void> repair_daemon(const LinkEndReport& report) override;
  asio::awaitable<void> report_host_key(const LinkEndReport& report) override;

 private:
  std::shared_ptr<const LinkContext> ctx_;
  DutySettings settings_;
};

}  // namespace merovane::coord
