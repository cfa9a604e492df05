#pragma once
// The one shared object through which every workspace operation reaches a worker's pools.
//
// A pool is one client repository on this worker, named by the `repo` field of the workspace and
// job messages. Its files, all in the work directory `<work>`:
//   <work>/<pool>.git            the bare mirror clients push to
//   <work>/<pool>                the worktree, a clone of the mirror, where jobs run
//   <work>/<pool>.prepare        stamp files of the pool's preparers
//   <work>/<pool>.contract.json  the pool contract (warm names, cache environment, preparers)
//   <env>/<pool>.env             a legacy env render, read and never written
//
// Locks, and who takes them (no holder waits for one lock while holding another taken in a
// different order):
//   job submission (immediate)   tries permit, job slot, lease (shared); queues when any is busy
//   queued job's waiter          waits job slot, then permit, then lease (shared), each racing
//                                the job's cancel
//   running job                  holds all three until it ends
//   init, full apply, capture    wait for the lease alone, exclusively, at most `lease_wait`
//   apply fast path              tries the lease shared, releases it when the check returns
//   garbage collection           tries the job slot, then the lease exclusively; skips the pool
//                                when either is busy
// The maps below are each behind their own short mutex, held only for a look-up or an update,
// never across git, file or network work, and never two at once.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "agent/workspace/fifo_semaphore.h"
#include "agent/workspace/pool_name.h"
#include "agent/workspace/refusal.h"
#include "agent/workspace/render_record.h"
#include "core/fs/held_dir.h"
#include "core/paths.h"
#include "core/sys/unique_fd.h"
#include "proto/control/workspace_records.h"

namespace merovane::agent::workspace {

/// The file mode creation mask the worktrees' files are written under: the one the daemon was
/// started with, as its jobs get it, so checked-out sources have the modes a clone the user made
/// has (but never writable by group or others). The daemon's own files, the mirrors and the work
/// directory keep its owner-only mask.
struct WorktreeMask {
  mode_t umask = 077;
  /// How git is started to write under it: the job wrapper's words that set the mask and become
  /// git, ending in "git". Empty: git directly (the daemon's own mask is already this one).
  std::vector<std::string> git;
};

/// The waits and bounds of the workspace operations; tests give short ones.
struct WorkspaceSettings {
  /// How long init, a full apply and capture wait for the exclusive lease before refusing
  /// "workspace busy for 10 minutes - try again".
  std::chrono::milliseconds lease_wait{std::chrono::seconds(600)};
  /// How long a git command through the deadline runner may take before it is killed.
  std::chrono::milliseconds git_deadline{std::chrono::seconds(600)};
  /// How long one parity probe may run.
  std::chrono::milliseconds parity_bound{std::chrono::seconds(20)};
  /// None: the worktrees are written under the daemon's own mask and stay owner-only.
  std::optional<WorktreeMask> worktree_mask;
};

/// A pool's cache environment: the rows to set and the job environment keys to pass on.
struct CacheEnv {
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> keys;
  bool operator==(const CacheEnv&) const = default;
};

/// One per-pool map behind its own mutex.
template <class V>
struct PoolMap {
  mutable std::mutex mu;
  std::unordered_map<std::string, V> by_pool;

  std::optional<V> get(const std::string& pool) const {
    std::lock_guard lock(mu);
    auto it = by_pool.find(pool);
    if (it == by_pool.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& pool, V value) {
    std::lock_guard lock(mu);
    by_pool.insert_or_assign(pool, std::move(value));
  }
  /// Whether an entry was there.
  bool erase(const std::string& pool) {
    std::lock_guard lock(mu);
    return by_pool.erase(pool) != 0;
  }
};

class WorkspaceManager {
 public:
  /// Keeps the paths, makes `max(slots, 1)` job permits; touches nothing on disk. `work_dir` is
  /// `work` in the state directory, `env_dir` is `env` in the home; both are made absolute.
  WorkspaceManager(std::filesystem::path work_dir, std::filesystem::path env_dir,
                   std::size_t slots, WorkspaceSettings settings = {});
  static std::shared_ptr<WorkspaceManager> create(std::filesystem::path work_dir,
                                                  std::filesystem::path env_dir, std::size_t slots,
                                                  WorkspaceSettings settings = {});

  /// The daemon's manager: `work` in the state directory, `env` in the home.
  static std::shared_ptr<WorkspaceManager> for_home(const core::paths::Paths& paths,
                                                    std::size_t slots,
                                                    WorkspaceSettings settings = {});

  WorkspaceManager(const WorkspaceManager&) = delete;
  WorkspaceManager& operator=(const WorkspaceManager&) = delete;

  const std::filesystem::path& work_dir() const { return work_dir_; }
  const std::filesystem::path& env_dir() const { return env_dir_; }
  std::size_t slots() const { return slots_; }
  const WorkspaceSettings& settings() const { return settings_; }

  /// Holds the work folder from now on: `work` in the state folder open as `state` (the daemon's
  /// start calls it). A job can rename the folder away and leave a link to a folder of its
  /// user's in its place; nothing of the pools may then reach that folder. A manager never held
  /// (tools, tests) works by path.
  void hold_work(core::fs::HeldDir state);
  /// The work folder, checked before anything of the pools is done in it: the held folder's
  /// descriptor (valid while the manager lives) when its path still names that very folder, or
  /// the refusal that names what stands there instead (a link, a file, a folder moved away); a
  /// link is never followed. A held folder that was removed is made again in the state folder,
  /// never through a link. An unheld manager answers -1 (work by path).
  tl::expected<int, WorkspaceRefusal> work_folder() const;

  /// `<work>/<pool>.git`; the name is not checked.
  std::filesystem::path mirror_path(std::string_view pool) const;
  /// `<work>/<pool>`; the name is not checked.
  std::filesystem::path worktree_path(std::string_view pool) const;
  /// `<work>/<pool>.contract.json`.
  std::filesystem::path contract_path(std::string_view pool) const;
  /// `<work>/<pool>.prepare`.
  std::filesystem::path prepare_dir(std::string_view pool) const;
  /// `<env>/<pool>.env`.
  std::filesystem::path legacy_env_path(std::string_view pool) const;

  /// The pool's lease, made on first use and kept for the life of the manager. Lock it outside
  /// any mutex. Names differing in case are different pools.
  std::shared_ptr<AsyncRwLock> pool_lease(const std::string& pool);
  /// The pool's job slot (one permit), made on first use and kept.
  std::shared_ptr<FifoSemaphore> job_slot(const std::string& pool);
  /// The worker-wide permits of running workspace jobs.
  std::shared_ptr<FifoSemaphore> job_permits() const { return job_permits_; }

  // Per-pool caches, filled by apply and read by the job path; each under its own mutex.
  PoolMap<std::string> current_renders;               ///< digest of the render now in `.env`
  PoolMap<std::vector<std::string>> warm_names;       ///< the pool's full warm list
  PoolMap<CacheEnv> cache_envs;                       ///< cache rows and jobs_env keys
  PoolMap<std::vector<proto::control::PrepareStep>> prepare_lists;
  PoolMap<std::vector<RenderRecord>> render_history;  ///< oldest first

 private:
  std::filesystem::path work_dir_;
  std::filesystem::path env_dir_;
  mutable std::mutex work_mu_;
  core::fs::HeldDir state_;
  mutable core::sys::UniqueFd work_fd_;
  std::size_t slots_;
  WorkspaceSettings settings_;
  std::shared_ptr<FifoSemaphore> job_permits_;
  std::mutex leases_mu_;
  std::unordered_map<std::string, std::shared_ptr<AsyncRwLock>> leases_;
  std::mutex slots_mu_;
  std::unordered_map<std::string, std::shared_ptr<FifoSemaphore>> job_slots_;
};

/// The text of a lease that could not be had within `WorkspaceSettings::lease_wait`.
inline constexpr std::string_view kWorkspaceBusy = "workspace busy for 10 minutes - try again";

}  // namespace merovane::agent::workspace
