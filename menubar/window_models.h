#pragma once
// Plain value models behind the tray's machine lines: the status word and dot colour of one
// worker, why a link is down, whether this Mac is barred from its local network, and the
// version part of a build text. They read only their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/ui_contract.h"

namespace merovane::menubar {

struct DownReasonModel {
  enum class Kind : std::uint8_t {
    daemon_down,
    ssh_unreachable,
    build_skew,
    connecting,
    no_answer,
    link_lost,
    link_dropped,
  };

  std::string link;
  std::optional<std::string> down_reason;
  std::optional<std::uint64_t> last_hb_age_ms;
  std::optional<std::string> down_fault;

  Kind kind() const;
  std::string caption() const;
  /// "12 s ago", "3 min ago", "25 h ago" (whole units, truncated).
  static std::string ago(std::uint64_t ms);
  /// The fixed caption of a kind.
  static std::string_view kind_text(Kind kind);
  bool operator==(const DownReasonModel&) const = default;
};

struct LocalNetworkGateModel {
  std::optional<std::string> host;
  std::optional<std::string> down_reason;
  bool another_worker_live_off_lan = false;

  /// A host on the local network: a ".local" name or a private IPv4 address (10/8,
  /// 172.16/12, 192.168/16); a user name before "@" and a port after ":" are ignored.
  static bool is_lan_host(std::string_view host);
  bool reads_as_no_route() const;
  bool lan_blocked() const;
};

struct MachineStatusModel {
  enum class Tone : std::uint8_t { idle, working, attention, settling, offline, neutral };

  std::string label;
  Tone tone = Tone::neutral;
  std::optional<std::string> detail;

  static MachineStatusModel of(const WorkerView& worker, bool mirror_stale, bool fleet_away,
                               bool lan_blocked);
  bool operator==(const MachineStatusModel&) const = default;
};

/// The version part of a build text: what precedes the first "+" ("0.3.10+abc" -> "0.3.10").
std::string version_of(std::string_view build);

}  // namespace merovane::menubar
