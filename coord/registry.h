#pragma once
// Keeps one link supervisor per roster row that should be mirrored and follows edits of
// workers.toml without a restart: a row that names a different machine (identity key) replaces
// the link, a row with other settings for the same machine (config key) is handed to the
// running link, which uses it from its next session on.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "coord/link_abort.h"
#include "coord/supervisor.h"
#include "core/config/workers.h"
#include "coord/roster_rows.h"

namespace merovane::coord {

/// "transport|host|role|machine_key", "-" for an absent value: a change means another machine.
std::string identity_key(const core::config::WorkerEntry& row);
/// "merovaned|home|remote_merovaned|port|proxy_jump|platform": settings the running link takes
/// over at its next dial.
std::string config_key(const core::config::WorkerEntry& row);
/// Enabled and not provisional.
bool wanted(const core::config::WorkerEntry& row);

class RegistryWatcher {
 public:
  /// Supervisors run on strands of `ex`; `ctx` is shared with every one of them.
  RegistryWatcher(asio::any_io_executor ex, std::shared_ptr<const LinkContext> ctx,
                  std::shared_ptr<LinkDuties> duties = nullptr);
  /// Aborts every link.
  ~RegistryWatcher();
  RegistryWatcher(const RegistryWatcher&) = delete;
  RegistryWatcher& operator=(const RegistryWatcher&) = delete;

  /// One pass over a loaded roster (an error keeps every link as it is, and is logged once until
  /// the roster loads again). Call from one task at a time.
  void apply(const tl::expected<std::vector<core::config::WorkerEntry>, core::config::ConfigError>&
                 loaded);

  /// Passes forever: read workers.toml (on the blocking pool), apply, sleep the registry period.
  static asio::awaitable<void> run(std::shared_ptr<RegistryWatcher> self);

  /// The ids linked now.
  std::vector<std::string> linked() const;

  using Loaded = RosterLoad;

 private:
  struct Linked {
    std::string identity;
    std::string config;
    std::shared_ptr<LinkAbort> abort;
    std::shared_ptr<RowWatch> rows;
  };

  void start(const core::config::WorkerEntry& row);

  std::shared_ptr<RosterFile> roster_;
  /// The roster's last fault logged; empty while it loads.
  std::string roster_fault_;

  asio::any_io_executor ex_;
  std::shared_ptr<const LinkContext> ctx_;
  std::shared_ptr<LinkDuties> duties_;
  std::map<std::string, Linked> links_;
};

}  // namespace merovane::coord
