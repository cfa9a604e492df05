#pragma once
// One job as the daemon keeps it while it runs and after it ended, and the outcome its waiter
// publishes.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/job_files.h"
#include "agent/jobs/spool.h"
#include "agent/jobs/stop_mark.h"
#include "core/sync/watch.h"
#include "core/sys/unique_fd.h"
#include "proto/error_code.h"

namespace merovane::core::sys {
class Child;
}

namespace merovane::agent::jobs {

/// How a job ended, published once on its exit channel by the job's waiter.
struct JobOutcome {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> signal;
  bool core_dumped = false;
  std::uint64_t wall_ms = 0;
  std::optional<std::string> quarantine;  ///< why the verdict is quarantined
  std::optional<proto::error::MachineCode> quarantine_code;
};

/// The names a job was started for, as its start record keeps them.
struct JobNames {
  std::string client;
  std::optional<std::string> air_id;
  std::optional<std::string> member;
};

/// A job that was running when the previous daemon ended (it died, or its stop ended before the
/// job). Its id stays its owner's: the names come from its start record, none when that record
/// could not be read.
struct RestartVictim {
  std::string job_id;
  std::optional<JobNames> owner;
  /// The previous daemon's stop ended while the job ran (its mark): it did not die under it.
  std::optional<StopMark> stopped;
};

/// The state words of a job as the table derives them.
enum class JobState { running, suspended, cancelling, finished, quarantined };
std::string_view job_state_word(JobState state);

/// One job as the table keeps it. Fields without a lock are fixed when the job starts.
struct JobEntry {
  std::string job_id;
  std::string argv0;
  std::string leader_start;
  std::string client;
  std::vector<std::string> fabric_requires;
  std::optional<std::string> repo;
  std::optional<std::string> air_id;
  std::optional<std::string> member;
  std::shared_ptr<Spool> out = std::make_shared<Spool>();
  std::shared_ptr<Spool> err = std::make_shared<Spool>();
  /// The exit channel: empty while the process runs.
  std::shared_ptr<core::sync::Watch<std::optional<JobOutcome>>> outcome = std::make_shared<core::sync::Watch<std::optional<JobOutcome>>>();
  std::uint64_t started_at_ms = 0;
  std::uint32_t pid = 0;
  pid_t pgid = 0;
  /// The job's process while this daemon started it and has not reaped it: every signal to the
  /// job's group goes through it, and is refused once the waiter reaped the leader (the group id
  /// may then belong to someone else). None for a job recovered from a previous daemon.
  std::shared_ptr<core::sys::Child> process;
  bool submitted_detached = false;
  /// The room its start took for its stop mark (see kStopRoomFile); none for a job this daemon
  /// did not start. Set before the entry is shared, never changed after.
  std::optional<RecordRoom> stop_room;

  std::mutex pty_mu;
  /// The terminal's controller side while a pty job runs (for window-size changes); the waiter
  /// drops it when the job ends.
  std::shared_ptr<core::sys::UniqueFd> pty;
  std::mutex stop_mu;
  std::optional<std::string> stop_reason;
  std::uint8_t stop_stage = 0;  ///< 0 none, 1 stopping, 2 killed

  std::atomic<std::uint64_t> watchers{0};
  std::atomic<bool> detached_by_request{false};
  std::atomic<bool> delivered{false};
  std::atomic<bool> frozen{false};

 private:
  std::mutex output_mu_;
  std::uint32_t output_holds_ = 0;  ///< under output_mu_
  bool output_retired_ = false;     ///< under output_mu_

 public:

  /// Keeps the job's output where its readers find it while a stream still reads it: the
  /// janitor leaves a job alone while any hold of it lives, and a hold is refused once the
  /// janitor took the job. Released by its destructor, on any thread.
  class OutputHold {
   public:
    explicit OutputHold(std::shared_ptr<JobEntry> entry) : entry_(std::move(entry)) {}
    OutputHold(const OutputHold&) = delete;
    OutputHold& operator=(const OutputHold&) = delete;
    ~OutputHold();

   private:
    std::shared_ptr<JobEntry> entry_;
  };
  /// A hold on the output of `entry`, or null when the janitor has taken the job already.
  static std::shared_ptr<OutputHold> hold_output(const std::shared_ptr<JobEntry>& entry);
  /// For the janitor: true, and no hold is given any more, when nothing holds the output now;
  /// false (nothing changes) while a stream still reads it.
  bool retire_output();
  /// Undoes retire_output: the janitor could not take the job after all.
  void restore_output();

  /// Derived from the exit channel, the stop stage and the frozen flag; never stored.
  JobState state() const;
  /// True while no outcome is published (running, suspended or cancelling).
  bool is_running() const;
};

}  // namespace merovane::agent::jobs
