#pragma once
// Keeps one worker linked while it stays in the roster: sessions one after the other, each end
// recorded in the live map, the next one after the wait that `supervisor_step` chooses. The
// registry watcher starts one per wanted row and aborts it when the row goes.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "coord/link_abort.h"
#include "coord/link_session.h"
#include "coord/supervisor_step.h"
#include "core/config/workers.h"
#include "core/sync/watch.h"

namespace merovane::coord {

/// What the supervisor hands to the duties that act on a link end.
struct LinkEndReport {
  core::config::WorkerEntry row;
  LinkEnd end;
  /// Link ends counted in the current outage, this one included.
  std::uint32_t attempts = 0;
  /// Repairs tried in this outage, this one included.
  std::uint32_t repair_attempts = 0;
  /// This end spent the outage's repair budget.
  bool budget_spent = false;
  /// How long the link last took to be welcomed by its worker; none before it ever was.
  std::optional<Clock::duration> reach;
};

/// The two steps of a link end that other duties fill in: the daemon repair and the check for a
/// blind local network. The defaults do nothing.
class LinkDuties {
 public:
  virtual ~LinkDuties() = default;
  /// Called for every link end, after the outage was counted.
  virtual asio::awaitable<void> check_local_network(const LinkEndReport& report);
  /// Called when the end looks like a dead daemon and the budget allows a repair.
  virtual asio::awaitable<void> repair_daemon(const LinkEndReport& report);
  /// Called when ssh refused the worker's host key.
  virtual asio::awaitable<void> report_host_key(const LinkEndReport& report);
};

/// The rows channel the registry watcher writes and the supervisor reads.
using RowWatch = core::sync::Watch<core::config::WorkerEntry>;

/// Whether `worker` is announced as restarting in runtime.json now. Reads a file: call it from
/// the blocking pool.
bool announced_now(const core::paths::Paths& paths, const std::string& worker);

/// Waits `wait`, in steps of at most the poll period; a wait longer than one poll period ends
/// early once the worker is announced as restarting. Cancellable.
asio::awaitable<void> sleep_or_announcement(Clock::duration wait, core::paths::Paths paths,
                                            std::string worker, Timing timing);

/// The supervisor task. Never ends by itself; `abort` ends it without recording anything.
asio::awaitable<void> mirror_worker(std::shared_ptr<const LinkContext> ctx,
                                    std::shared_ptr<RowWatch> rows,
                                    std::shared_ptr<LinkAbort> abort,
                                    std::shared_ptr<LinkDuties> duties);

}  // namespace merovane::coord
