#pragma once
// Every started job gets one waiter task. It waits for the process to exit and for the output
// pumps to end, decides the verdict (a plain exit, or a quarantine with its reason and machine
// code), gives the pool lease back, writes `exit.json`, publishes the job's outcome once on its
// exit channel, and then reaps the process and drops its terminal. The rest of the daemon learns
// that a job ended only from the published outcome; by then `exit.json` is on disk, the spools
// are complete and the job's pool is free.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "agent/jobs/job_files.h"
#include "agent/jobs/job_table.h"
#include "agent/jobs/spool.h"
#include "core/state/clock.h"
#include "core/sys/error.h"
#include "core/sys/process.h"
#include "proto/error_code.h"

namespace merovane::agent::jobs {

/// The check that a job's worktree still holds the tree its client synced when the job ends.
struct TreeGuard {
  std::filesystem::path dir;  ///< the worktree
  std::string expect_tree;    ///< the tree id the client expects it to hold
  /// Computes the tree id `dir` holds now, or why it cannot tell. Runs on the blocking pool; a
  /// throw counts as a failure. A probe that cannot tell never lets the job pass as checked.
  std::function<tl::expected<std::string, std::string>(const std::filesystem::path&)> probe;
  /// Lists the paths that differ between two tree ids of `dir` (the expected one, then the one
  /// found), in git's order, at most `kMovedPathsShown` + 1 of them; empty when it cannot tell.
  /// Runs on the blocking pool; a throw counts as empty. None: the reason names no paths.
  std::function<std::vector<std::string>(const std::filesystem::path&, const std::string&,
                                         const std::string&)>
      moved;
};

/// How many moved paths a tree-moved reason names, and how many bytes of each: a build that
/// rewrote a tracked file sees which one, in a reason of bounded length.
inline constexpr std::size_t kMovedPathsShown = 5;
inline constexpr std::size_t kMovedPathBytes = 160;

/// A job's hold on its workspace pool. Move-only; the hold is given back exactly once, when
/// `release` is called or the lease is destroyed. An empty lease holds nothing (a job that runs
/// in a plain directory).
class PoolLease {
 public:
  PoolLease() = default;
  explicit PoolLease(std::function<void()> release) : release_(std::move(release)) {}
  PoolLease(PoolLease&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  PoolLease& operator=(PoolLease&& other) noexcept {
    if (this != &other) {
      release();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  PoolLease(const PoolLease&) = delete;
  PoolLease& operator=(const PoolLease&) = delete;
  ~PoolLease() { release(); }

  bool held() const { return static_cast<bool>(release_); }
  void release() {
    if (auto fn = std::exchange(release_, nullptr)) fn();
  }

 private:
  std::function<void()> release_;
};

/// A quarantine verdict: the reason shown to the client and its machine code.
struct Quarantine {
  std::string reason;
  proto::error::MachineCode code = proto::error::MachineCode::internal;
};

/// The longest pause between two tries of a record that meets a descriptor shortage, unless
/// the store says otherwise.
inline constexpr std::chrono::milliseconds kRecordRetryMax{500};

/// How a waiter stores its job's exit record.
struct RecordStore {
  /// Writes `bytes` as the file `name` of the job's directory; none: JobDir::replace. Tests
  /// put failures in its place.
  std::function<core::sys::SysResult<void>(const JobDir& dir, std::string_view name,
                                           std::string_view bytes)>
      write;
  /// The room the job's start made for its record (see JobDir::reserve); none: the record
  /// needs room of the disk when it is written.
  std::optional<RecordRoom> room;
  /// Where a record waits while descriptors are short (the table's); none: it waits unseen.
  std::shared_ptr<HeldRecords> held;
  /// The first pause before a record that met a descriptor shortage is tried again; it doubles
  /// up to retry_max.
  std::chrono::milliseconds first_retry{10};
  /// The longest pause between two tries of such a record.
  std::chrono::milliseconds retry_max{kRecordRetryMax};
  /// The longest pause between two tries of a record the disk had no room for: a full disk
  /// lasts longer than a descriptor shortage.
  std::chrono::milliseconds space_retry_max{std::chrono::seconds(5)};
};

/// What a waiter is handed; it owns all of it.
struct WaiterInput {
  /// The job's process, not yet reaped; the waiter reaps it only once the outcome is
  /// published, so its group id cannot be recycled while a stop may still signal it.
  std::shared_ptr<core::sys::Child> child;
  std::vector<std::shared_ptr<OutputPump>> pumps;  ///< out then err; the terminal's one pump
  std::optional<TreeGuard> tree_guard;
  PoolLease lease;
  std::shared_ptr<JobEntry> entry;
  /// The job's directory, held since the start: `exit.json` goes there, whatever the job put
  /// under the directory's name meanwhile.
  std::shared_ptr<const JobDir> dir;
  RecordStore store;
  std::shared_ptr<core::sync::Watch<std::optional<JobOutcome>>> exit_sender;
  std::uint64_t started_at_ms = 0;
  /// Bumped once the job's record is written: the state folder's size has changed (see
  /// JobTable::state_changed). None: nothing is told.
  std::shared_ptr<core::sync::Notifier> ended;
  /// Bumped once the outcome is published (see JobTable::running_changed). None: nothing is
  /// told.
  std::shared_ptr<core::sync::Notifier> running_changed;
};

/// How long the waiter waits for each pump once the process has exited; then the pump is
/// aborted (a grandchild may keep the pipe open long after the job).
inline constexpr std::chrono::milliseconds kPumpGrace{2000};

/// The waiter task. Order of effects: the process has exited and every pump has ended (or been
/// aborted), then the verdict is decided and the pool lease released, then `exit.json` is
/// written (see write_exit_record), the outcome published and the channel closed, then the
/// process is reaped and the terminal handle dropped.
asio::awaitable<void> job_waiter(WaiterInput input);

/// The verdict of a job whose process and pumps are done: a moved tree (the guard's probe found
/// an id that differs from the expected one) or a guard that could not run (logged; the reason
/// says the tree was not checked), else the entry's stop reason (taken out of the entry), else a
/// failed spool, else none.
asio::awaitable<std::optional<Quarantine>> decide_verdict(const std::optional<TreeGuard>& guard,
                                                          JobEntry& entry);

/// The quarantine reason of a job whose tree guard could not run at its end.
std::string guard_failed_reason(std::string_view error);

/// The quarantine reason of a moved tree: the first 8 bytes of each id (empty when the id is
/// shorter, or byte 8 falls inside a character), then, when `moved` lists any, "; moved: " and
/// the first `kMovedPathsShown` of them (each cut to `kMovedPathBytes`), ", ..." when there were
/// more. A re-run alone never helps a job that rewrites a tracked file itself: the paths say why.
std::string tree_moved_reason(std::string_view expected, std::string_view found,
                              const std::vector<std::string>& moved = {});

/// The outcome of a wait: a wait status word, or a wait error (code and signal unknown).
JobOutcome outcome_of_wait(const core::sys::SysResult<int>& wait, std::uint64_t started_at_ms,
                           std::uint64_t now_ms);

/// Bytes of each lane the spools' cap refused: told with the exit and kept in its record.
struct OutputCut {
  std::uint64_t out = 0;
  std::uint64_t err = 0;
};

/// Writes `exit.json` in `job_dir` whole or not at all (into the store's room when it has one), then publishes the outcome on the exit
/// channel and closes it: whoever is told how the job ended finds its record. A write that
/// fails for want of a descriptor is held in `store.held` and tried again, with growing pauses,
/// until it lands; any other failure is logged at ERROR with the reason and the outcome still
/// goes out. Never fails.
asio::awaitable<void> write_exit_record(core::sync::Watch<std::optional<JobOutcome>>& exit_sender,
                                        const core::sys::SysResult<int>& wait,
                                        std::uint64_t started_at_ms, const JobDir& job_dir,
                                        std::optional<Quarantine> quarantine,
                                        const RecordStore& store, OutputCut cut = {});

/// Wall-clock Unix milliseconds; 0 before the epoch.
inline std::uint64_t unix_now_ms() { return core::state::now_ms(); }

}  // namespace merovane::agent::jobs
