#pragma once
// The fleet roster `workers.toml` (in the home directory): one [[worker]] table per machine.
//
//   auto rows = merovane::core::config::load_workers(paths);
//   if (!rows) log the error's text();   // ConfigError, as for config.toml
//   for (const WorkerEntry& w : *rows) if (w.enabled && !w.provisional) link(w);
//
// The texts that later reach command lines (host, proxy_jump, remote_merovaned, merovaned, home)
// are kept exactly as written; whoever puts them on a command line must check them there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/config/config.h"
#include "core/paths.h"

namespace merovane::core::config {

/// The worker machine's operating system, written "macos" or "linux".
enum class Platform : std::uint8_t { Macos = 0, Linux = 1 };
std::string_view platform_name(Platform p);

/// "worker", the default role of a row.
std::string default_role();

/// One row of the roster.
struct WorkerEntry {
  std::string id;                            ///< required: the worker's name and pinned-key alias
  std::optional<std::string> machine_key;
  std::optional<std::uint16_t> lane;
  std::optional<std::string> host;           ///< ssh destination, maybe user@host (raw)
  std::string transport;                     ///< required: "ssh" or "exec" (checked by the linker)
  bool enabled = true;
  std::string role = default_role();
  std::optional<std::string> merovaned;      ///< exec rows: the daemon program (raw)
  std::optional<std::string> home;           ///< exec rows: MEROVANE_HOME of the child (raw)
  std::optional<std::string> remote_merovaned;  ///< ssh rows: the daemon program on the worker (raw)
  bool provisional = false;
  std::optional<bool> respect_eligibility;
  Platform platform = Platform::Macos;
  std::optional<bool> fabric;                ///< only true takes part in the fabric
  std::optional<std::uint16_t> port;         ///< ssh port
  std::optional<std::string> proxy_jump;     ///< ssh jump host (raw)
  std::optional<std::string> pool;
  std::vector<std::string> address;
  std::vector<std::string> key_from;

  bool operator==(const WorkerEntry&) const = default;
};

/// Reads workers.toml in `paths.home`: the rows in file order, none when the file is missing.
/// Unknown row keys fail the file at schema 0 and 1 and are warned about at schema 2 and above;
/// schema 0 fails, a newer schema is read as far as understood with a warning (target
/// merovane_core::config).
tl::expected<std::vector<WorkerEntry>, ConfigError> load_workers(const paths::Paths& paths);
/// The same over the file's text; `path` names the file in errors and warnings.
tl::expected<std::vector<WorkerEntry>, ConfigError> parse_workers(std::string_view text,
                                                                  const std::string& path);

/// The canonical short name of a host text: after the last "@", an IPv4/IPv6 address (brackets
/// stripped) in lower case, otherwise the name up to its first "." in lower case.
std::string canonical_id(std::string_view host);

}  // namespace merovane::core::config
