#pragma once
// Keeps the work directory in check: whole warm caches of the least recently used pools when the
// disk runs short (`gc_plan`), pools no client has touched for long (`gc_reap_untouched`), the
// mirror with the most packs (`gc_repack`), and aged repair leftovers, stale index.lock files and
// stale outgoing refs (`heal_leftovers`).
//
// Every collector blocks (listings, git, removals): run it on the blocking pool. None waits for a
// pool: each tries the job slot then the exclusive lease, skips the pool when either is held, and
// holds both while it removes anything of the pool. None follows a symbolic link: a cache whose
// name passes through a link, or is one, is no cache here (it would reach out of the pool), and
// every removal goes through `core::fs::remove_tree_at` from a directory opened without following
// links.
//
// Age of a pool: its mirror directory's modification time, which init, apply, capture and a
// workspace job's start set to now (`touch_pool`); a push alone does not change it.
//
// One file per collector (gc_plan.cc, gc_reap.cc, gc_repack.cc, gc_heal.cc); the listing of the
// work directory they share is work_listing.h. A name read there is a pool only when it passes
// `PoolName::parse`: any other is skipped.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/workspace/claims.h"
#include "agent/workspace/pool_name.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

/// Below this much free space the collection works towards it whatever the target, with the
/// short age floor.
inline constexpr std::uint64_t kLowSpaceKib = std::uint64_t{20} << 20;
/// A cache used within this long is left alone while free space is at least `kLowSpaceKib`.
inline constexpr std::chrono::seconds kAgeFloor{86400};
/// ... and within this long below it.
inline constexpr std::chrono::seconds kLowSpaceAgeFloor{3600};
/// The daemon repacks a mirror only when it holds more packs than this.
inline constexpr unsigned kRepackMinPacks = 8;
/// The daemon heals leftovers, index.lock files and outgoing refs older than this.
inline constexpr std::chrono::seconds kHealMaxAge{21600};

/// One pool as the cache collection sees it.
struct PoolCandidate {
  PoolName name;
  /// The latest of its caches' modification times and its mirror's (the epoch when none could
  /// be read).
  std::chrono::system_clock::time_point newest{};
  /// Its existing warm cache directories, relative to the worktree, reached without a link.
  std::vector<std::string> caches;
};

struct GcOutcome {
  std::uint64_t reaped = 0;           ///< pools whose caches were removed
  std::uint64_t inodes = 0;           ///< entries under the removed caches
  std::uint64_t reclaimable_kib = 0;  ///< size of the caches of the pools worked on
  std::uint64_t deficit_kib = 0;      ///< free space missing
  std::uint64_t skipped_young = 0;    ///< pools used within the age floor
  std::uint64_t busy = 0;             ///< pools whose job slot or lease was held
  bool stood_down = false;            ///< declined to act
  bool operator==(const GcOutcome&) const = default;
};

/// Free space in KiB, or none when it cannot be measured. Called before the candidates are
/// chosen and again before each pool.
using FreeSpaceMeasure = std::function<std::optional<std::uint64_t>()>;
/// Size in KiB of one cache directory, or none (counted as 0). The daemon's is `du -sk`.
using CacheSizer = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

/// The pools with at least one warm cache (".env" never counts), least recently used first
/// (stable: equal times keep the listing order).
std::vector<PoolCandidate> pool_candidates(WorkspaceManager& manager);

/// Removes whole warm caches, least recently used pools first, until `measure` reaches the goal
/// (20 GiB below the low-space line, else `target_kib`); stands down when the eligible caches
/// could not close the gap above the line, or when free space cannot be measured.
GcOutcome gc_plan(WorkspaceManager& manager, std::uint64_t target_kib,
                  const FreeSpaceMeasure& measure, const CacheSizer& sizer);

/// Removes worktree and mirror of every pool whose mirror is at least `max_age` old (a time in
/// the future counts as new). The number of pools removed.
std::uint64_t gc_reap_untouched(WorkspaceManager& manager, std::chrono::seconds max_age);

/// Repacks the mirror holding the most packs, more than `min_packs` (the first listed among
/// equals), keeping unreachable objects younger than an hour in a cruft pack, and its worktree.
/// The pool and its pack count before the repack.
std::optional<std::pair<std::string, std::uint64_t>> gc_repack(WorkspaceManager& manager,
                                                               unsigned min_packs);

/// Removes `.shell-` and `.git.broken-` leftovers, worktree index.lock files and outgoing refs
/// (aged by their loose ref file; a packed ref stays) at least `max_age` old. The number removed.
std::uint64_t heal_leftovers(WorkspaceManager& manager, std::chrono::seconds max_age);

/// The pool's job slot then its exclusive lease, without waiting.
inline std::optional<GcClaim> try_lock_pool(WorkspaceManager& manager, const std::string& pool) {
  return try_claim_gc(manager, pool);
}

/// Marks the pool as used now: sets its mirror directory's times to now (never through a link).
/// Init, apply, capture and a workspace job's start call it. Failures are ignored.
void touch_pool(WorkspaceManager& manager, const PoolName& pool);

}  // namespace merovane::agent::workspace
