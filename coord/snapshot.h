#pragma once
// The fleet as the menu-bar app sees it: one `UiFrame` built from the roster, the switch and
// runtime state files, the live map and the two ledgers. Nothing is written; the only state kept
// between builds is the last roster that loaded and the parsed tails of the two ledgers, each
// reused while its files' sizes and modification times stay the same (a focused client asks
// for a frame every second, and reading 400 runs each time would dominate the coordinator).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "coord/live_map.h"
#include "coord/roster_rows.h"
#include "coord/timing.h"
#include "core/config/workers.h"
#include "core/paths.h"
#include "core/state/home_files.h"
#include "core/state/incident.h"
#include "core/state/run_ledger.h"
#include "proto/ui.h"

namespace merovane::coord {

/// The newest runs asked of the run ledger for each build.
inline constexpr std::size_t kRecentRunsRead = 400;
/// The most runs of one worker a frame shows.
inline constexpr std::size_t kRecentPerWorker = 12;
inline constexpr std::string_view kNeverDialled = "connecting: no dial yet since the coordinator started";

/// What a ledger file looks like from outside; an append, a rotation or a rewrite changes it.
using LedgerStamp = core::fs::FileStamp;
std::vector<LedgerStamp> ledger_stamp(std::span<const std::filesystem::path> files);
/// The stamps of a ledger: its rotated file (".1"), then the ledger itself.
std::vector<LedgerStamp> ledger_stamps_of(const std::filesystem::path& ledger);

/// The caches one process keeps between builds; each has its own mutex, held only to compare
/// stamps and to copy in or out, never across a file read.
class SnapshotCaches {
 public:
  /// The last roster that loaded (empty before the first).
  std::vector<core::config::WorkerEntry> last_good_roster() const;
  void store_roster(const std::vector<core::config::WorkerEntry>& rows);

  /// The newest runs, read again only when the stamps differ from the cached ones.
  std::vector<core::incident::RunRecord> runs(const core::paths::Paths& paths);
  /// The open latches, on the same rule.
  std::vector<core::incident::Incident> latches(const core::paths::Paths& paths);

  /// How many times a ledger was read (runs and latches together); for tests and benches.
  std::uint64_t ledger_reads() const { return ledger_reads_.load(); }

  /// The home's files a frame reads besides the ledgers, each parsed again only when it changed.
  struct HomeFiles {
    explicit HomeFiles(const core::paths::Paths& paths);
    core::paths::Paths paths;
    core::state::HomeFiles home;  ///< state.json, config.toml, the runtime file
    std::shared_ptr<RosterFile> roster;
  };
  /// The files of `paths`' home (made on the first call for that home).
  std::shared_ptr<HomeFiles> home_files(const core::paths::Paths& paths);

 private:
  mutable std::mutex roster_mu_;
  std::vector<core::config::WorkerEntry> roster_;

  std::mutex runs_mu_;
  std::optional<std::pair<std::vector<LedgerStamp>, std::vector<core::incident::RunRecord>>> runs_;

  std::mutex latch_mu_;
  std::optional<std::pair<std::vector<LedgerStamp>, std::vector<core::incident::Incident>>>
      latches_;

  std::atomic<std::uint64_t> ledger_reads_{0};

  std::mutex files_mu_;
  std::shared_ptr<HomeFiles> files_;
};

/// The caches of this process.
SnapshotCaches& process_snapshot_caches();

/// The two clocks a build reads: the monotonic one for heartbeat ages, Unix seconds for the
/// rest.
struct SnapshotClock {
  Clock::time_point mono;
  std::uint64_t unix_secs = 0;
  static SnapshotClock now();
};

/// Keeps at most `per_worker` runs of each worker, the newest ones, in their order (oldest
/// first).
std::vector<core::incident::RunRecord> per_worker_tail(std::vector<core::incident::RunRecord> runs,
                                                       std::size_t per_worker = kRecentPerWorker);

/// One frame from the given copy of the live map at the given time, links judged by `ages`.
/// Blocking (it reads files); never fails: what cannot be read degrades to its fallback.
proto::ui::UiFrame build_snapshot_from(const core::paths::Paths& paths,
                                       const std::map<std::string, WorkerLive>& live,
                                       std::uint64_t seq, SnapshotClock now,
                                       SnapshotCaches& caches, const LinkAges& ages = {});

/// One frame now, with the process's caches; blocking.
proto::ui::UiFrame build_snapshot_blocking(const core::paths::Paths& paths, const LiveMap& map,
                                           std::uint64_t seq, const LinkAges& ages = {});

/// One frame now, built on the blocking pool so the runtime's threads never wait on a file.
/// `map` must outlive the call.
asio::awaitable<proto::ui::UiFrame> build_snapshot(core::paths::Paths paths, const LiveMap& map,
                                                   std::uint64_t seq, LinkAges ages = {});

}  // namespace merovane::coord
