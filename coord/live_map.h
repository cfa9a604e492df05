#pragma once
// The coordinator's picture of the fleet in memory: for every worker a link has reached or lost,
// its last reported state and whether (and why) its link is down. Link sessions write heartbeats
// and job lists, the supervisor marks links down, the registry watcher removes pruned workers;
// snapshot builders and the rollout read copies.
//
// The lock is a plain reader-writer lock held only for short in-memory updates and copies, never
// across a suspension point.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "coord/nudge.h"
#include "proto/control/control.h"
#include "proto/fabric.h"
#include "proto/job_rows.h"
#include "proto/repo_load.h"
#include "proto/ui.h"

namespace merovane::coord {

using Clock = std::chrono::steady_clock;

/// How a link session ended, by who refused: the byte values are fixed.
enum class LinkKind : std::uint8_t { sshd = 0, daemon = 1, spoken = 2, away = 3, ordinary = 4 };

/// The fault class a kind is shown as.
proto::ui::FaultClass fault_class(LinkKind kind);

/// How one link session ended: the text shown as the worker's down reason, and its kind.
struct LinkEnd {
  std::string text;
  LinkKind kind = LinkKind::ordinary;
  /// ssh refused the worker's host key (not pinned under the worker's id, or changed). Nothing
  /// on the worker can mend that: no repair is tried, and a person is told what to pin.
  bool host_key_refused = false;
  /// How long the session took to be welcomed by the worker; none when it never was.
  std::optional<Clock::duration> reached_in{};

  static LinkEnd spoken(std::string text) { return {std::move(text), LinkKind::spoken}; }
  static LinkEnd ordinary(std::string text) { return {std::move(text), LinkKind::ordinary}; }
  friend bool operator==(const LinkEnd&, const LinkEnd&) = default;
};

/// One worker as the mirror last saw it.
struct WorkerLive {
  std::vector<std::string> reasons;
  std::vector<proto::ui::RunningView> running;
  std::vector<proto::fabric::FabricEntry> fabric;
  std::vector<proto::repo::RepoLoad> repos;
  std::optional<std::string> build;
  std::optional<std::string> os;
  std::optional<std::string> down_reason;
  Clock::time_point last_heartbeat{};
  std::uint64_t disk_free = 0;
  std::uint64_t disk_total = 0;
  std::uint64_t mem_free = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t merovane_kb = 0;
  double load1 = 0.0;
  std::uint32_t jobs_running = 0;
  std::uint32_t slots = 0;
  std::uint32_t cpu_cores = 0;
  bool claimable = false;
  bool down = false;
  std::optional<proto::ui::FaultClass> down_fault;
};

/// The most bytes of one worker text the map keeps (a reason, a job's command, a build...).
inline constexpr std::size_t kWorkerTextBytes = 256;
/// The most rows of each of one worker's lists the map keeps (reasons, running jobs, fabric
/// services, repositories). A worker's slots are far fewer; the rest are not shown.
inline constexpr std::size_t kWorkerListRows = 32;

/// A worker's text as the mirror keeps and shows it: control characters escaped (so it can
/// neither break a log line nor drive a terminal), then clipped to `max` bytes (the marker counts
/// the bytes of the escaped text). Every text a worker sends goes into every UI frame, and one
/// worker must not make a frame the app refuses.
std::string shown_text(std::string_view text, std::size_t max = kWorkerTextBytes);

/// The jobs of a job list that count as running (running, suspended, cancelling), in list order,
/// as the snapshot shows them: at most `kWorkerListRows`, texts as `shown_text`; every other row
/// is dropped.
std::vector<proto::ui::RunningView> running_views(std::string_view worker,
                                                  const std::vector<proto::jobs::JobRow>& jobs);

class LiveMap {
 public:
  /// `nudge` is raised when a worker becomes idle; it must outlive the map.
  explicit LiveMap(Nudge& nudge) : nudge_(nudge) {}
  LiveMap(const LiveMap&) = delete;
  LiveMap& operator=(const LiveMap&) = delete;

  Nudge& nudge() { return nudge_; }

  /// Records the end of a link: logs "mirror link down" (warn), marks an existing entry down
  /// (its running rows' state becomes "unknown", nothing else changes) or creates a down entry.
  /// The reason may hold a worker's words: it is logged and kept as `shown_text`.
  void mark_down(const std::string& worker, std::string reason, LinkKind kind);

  /// Replaces the worker's entry by one built from `hb` (running rows carried over); raises the
  /// nudge when the worker went from running jobs to none. Lists are cut to `kWorkerListRows`
  /// and texts, `build` and `os` included, kept as `shown_text`.
  void apply_heartbeat(const std::string& worker, const proto::control::Heartbeat& hb,
                       std::optional<std::string> build, std::optional<std::string> os);

  /// Replaces the running rows of an existing entry; a job list never creates an entry.
  void apply_job_listed(const std::string& worker, const std::vector<proto::jobs::JobRow>& jobs);

  /// Forgets the worker (its link was pruned).
  void remove(const std::string& worker);

  /// A copy of one entry.
  std::optional<WorkerLive> get(const std::string& worker) const;
  /// A copy of the whole map.
  std::map<std::string, WorkerLive> copy() const;
  /// Whether the worker has an entry that is not down.
  bool is_up(const std::string& worker) const;
  /// The number of running rows the worker's entry holds (0 without an entry).
  std::size_t running_count(const std::string& worker) const;

 private:
  Nudge& nudge_;
  mutable std::shared_mutex mu_;
  std::map<std::string, WorkerLive> workers_;
};

}  // namespace merovane::coord
