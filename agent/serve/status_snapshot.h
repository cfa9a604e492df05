#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/error.h"

namespace merovane::agent::serve {

/// Where the daemon stands in its life, as the snapshot tells it: a machine-local reader must not
/// take a stopped daemon's last snapshot, or a draining one's, for one that takes work.
enum class RunPhase {
  /// Its socket takes connections, but it welcomes none yet: it reads the login shell's
  /// environment, which every job starts from
  kStarting,
  kServing,
  kDraining,  ///< SIGTERM came: no new jobs, running ones and workspace requests finish
  kStopped,   ///< the daemon exited cleanly; nothing answers on its socket
};

/// "starting", "serving", "draining" or "stopped".
std::string_view run_phase_word(RunPhase phase);

/// The content of `worker_runtime.json`, from which machine-local tools learn without connecting
/// that a daemon serves and what it does.
struct WorkerRuntimeSnapshot {
  bool claimable = false;
  RunPhase daemon = RunPhase::kServing;
  bool degraded = false;
  /// Who holds the clients' drains that keep new jobs out (each a holder record: "member bob",
  /// or the client's name), in the order they were set; written as null while none lasts.
  std::vector<std::string> drain;
  std::vector<std::string> fabric_json;  ///< each fabric entry's JSON form, in state order
  bool hard_gate = false;  ///< the signals forbid new jobs whatever the policy (`reasons` say why)
  std::uint32_t jobs_running = 0;
  std::string presence;  ///< "Attentive", "Passive" or "Absent"
  /// A job waiting for its pool, as status lists it.
  struct QueuedJob {
    std::string job;
    std::string pool;
    std::uint32_t position = 0;
    std::optional<std::string> ahead;  ///< the job that holds the pool now
    bool operator==(const QueuedJob&) const = default;
  };
  /// The first kShownQueued jobs waiting for their pools, by pool and place.
  std::vector<QueuedJob> queued;
  std::uint64_t queued_jobs = 0;  ///< how many wait in all
  std::vector<std::string> reasons;
  /// Starting: when it began to read the login shell's environment (Unix seconds); written only
  /// while it is starting.
  std::optional<std::uint64_t> starting_since;
  /// Why the daemon's state folder is no longer its home's (removed, moved away), and what
  /// brings it back: it takes no new job meanwhile. Written only then.
  std::optional<std::string> state_gone;
  std::uint64_t ts = 0;
  std::string version;
  std::optional<std::string> veto;
};

/// How many queued jobs a snapshot lists one by one (the rest are counted).
inline constexpr std::size_t kShownQueued = 16;

/// Compact JSON, keys in byte order, no final newline.
std::string snapshot_json(const WorkerRuntimeSnapshot& snapshot);

/// Replaces `path` with `text` (owner-only) through `write_file_atomic`, so readers see either
/// the previous snapshot or the new one whole. Failures are ignored: the next tick tries again.
core::sys::SysResult<void> write_runtime_snapshot(const std::filesystem::path& path,
                                                  std::string_view text);

/// The one writer of a daemon's `worker_runtime.json`: the status loop's ticks and the stopping
/// daemon's last word go through it one at a time, so that no tick lands over "stopped".
class RuntimeSnapshotFile {
 public:
  explicit RuntimeSnapshotFile(std::filesystem::path path) : path_(std::move(path)) {}

  /// Writes `snapshot` (write_runtime_snapshot) and keeps it for write_stopped; once stopped was
  /// written, writes nothing and succeeds.
  core::sys::SysResult<void> write(const WorkerRuntimeSnapshot& snapshot);
  /// The last snapshot again, stopped and with the time of now; later writes change nothing.
  /// Waits at most `bound` for a write under way; false when it wrote nothing. Takes no other
  /// lock: fit for a thread that must not wait on the runtime or the job table.
  bool write_stopped(std::chrono::milliseconds bound, std::uint32_t jobs_running);

 private:
  std::filesystem::path path_;
  std::timed_mutex mu_;
  std::optional<WorkerRuntimeSnapshot> last_;  ///< under mu_
  bool stopped_ = false;                       ///< under mu_
};

}  // namespace merovane::agent::serve
