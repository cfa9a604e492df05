#pragma once
// Keeps one fabric worker task per roster row that carries fabric: started when the row is
// wanted, stopped (its session's forwards cancelled with it) when the row goes or its fabric key
// changes. Each worker runs fabric sessions one after another with a backoff between them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "coord/link_abort.h"
#include "core/config/workers.h"
#include "core/fabric_offers.h"
#include "core/paths.h"
#include "core/wire/backoff.h"

namespace merovane::coord {

/// One fabric session; true when the ssh link to the worker came up. The abort handle is its
/// worker's: aborting it ends the session's waits on the worker.
using FabricSessionFn = std::function<asio::awaitable<bool>(
    core::paths::Paths, core::config::WorkerEntry, std::vector<core::fabric::ServiceDecl>,
    std::shared_ptr<LinkAbort>)>;

struct FabricTiming {
  std::chrono::milliseconds pass = std::chrono::seconds(15);
  /// The pause after a session that never came up and ended within `quick_end` (no fleet key,
  /// an immediate refusal).
  std::chrono::milliseconds quiet_pause = std::chrono::seconds(300);
  std::chrono::milliseconds quick_end = std::chrono::seconds(5);
  std::chrono::milliseconds stable = std::chrono::seconds(60);
  std::chrono::milliseconds backoff_initial = std::chrono::seconds(2);
  std::chrono::milliseconds backoff_max = std::chrono::seconds(60);
  std::chrono::milliseconds backoff_floor = std::chrono::milliseconds(50);

  /// Every value divided by `divisor` (at least 1 ms each).
  FabricTiming scaled(int divisor) const;
};

/// The wait after a session: the quiet pause for a quick one that never came up, else the
/// backoff's next delay (reset first when the session lasted longer than `stable`).
core::wire::Duration fabric_delay(bool came_up, core::wire::Duration lasted,
                                  core::wire::ExponentialBackoff& backoff,
                                  const FabricTiming& timing);

/// Sessions forever, each after the delay of the one before. Ends only by cancellation; `abort`
/// (may be null) is handed to every session.
asio::awaitable<void> fabric_worker(core::paths::Paths paths, core::config::WorkerEntry row,
                                    std::vector<core::fabric::ServiceDecl> services,
                                    FabricSessionFn session, FabricTiming timing,
                                    std::shared_ptr<LinkAbort> abort = nullptr);

class FabricRoot {
 public:
  FabricRoot(asio::any_io_executor ex, core::paths::Paths paths, FabricSessionFn session,
             FabricTiming timing = {});
  FabricRoot(const FabricRoot&) = delete;
  FabricRoot& operator=(const FabricRoot&) = delete;
  /// Stops every worker.
  ~FabricRoot();

  /// One pass over what was read: prune what is no longer wanted or changed, start what is
  /// wanted and not running. `rows` none: the roster could not be read, nothing changes.
  void apply(bool enabled, const std::vector<std::string>& allowed,
             const std::vector<core::fabric::ServiceDecl>& offered,
             const std::optional<std::vector<core::config::WorkerEntry>>& rows);

  /// Reads config.toml, the offers and the roster on the blocking pool, then `apply`.
  asio::awaitable<void> pass();

  /// Passes forever, one every `pass` period. Run it on a strand.
  static asio::awaitable<void> run(std::shared_ptr<FabricRoot> self);

  /// The ids of the running workers.
  std::vector<std::string> running() const;

 private:
  struct Running {
    std::shared_ptr<LinkAbort> abort;
    std::string key;
  };
  asio::any_io_executor ex_;
  core::paths::Paths paths_;
  FabricSessionFn session_;
  FabricTiming timing_;
  std::map<std::string, Running> running_;
};

}  // namespace merovane::coord
