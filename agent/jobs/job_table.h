#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/jobs/admission_flags.h"
#include "agent/jobs/job_entry.h"
#include "agent/jobs/job_files.h"
#include "agent/jobs/spool.h"
#include "agent/jobs/start_gate.h"
#include "core/fs/held_dir.h"
#include "core/sync/notifier.h"
#include "core/sync/waiter.h"
#include "proto/job_rows.h"

namespace merovane::agent::jobs {

/// The last two waits of a stop's escalation, after the grace phases. Tests shorten them to
/// reach the unkillable end quickly (MEROVANE_KILL_WAIT_MS for the daemon).
struct StopTimings {
  std::uint64_t first_kill_wait_ms = 2000;
  std::uint64_t second_kill_wait_ms = 3000;

  /// The defaults, or both waits set to MEROVANE_KILL_WAIT_MS when it is given.
  static StopTimings from_env();
};

/// The paces of the job records a descriptor shortage delays. Tests shorten them
/// (MEROVANE_START_RECORD_PATIENCE_MS, MEROVANE_RECORD_RETRY_MS, MEROVANE_RECORD_RETRY_MAX_MS for
/// the daemon).
struct RecordTimings {
  /// How long a start keeps trying to store its start record before it refuses the start.
  std::chrono::milliseconds start_record_patience{2000};
  /// The first pause before a held exit record is tried again; it doubles up to exit_retry_max.
  std::chrono::milliseconds exit_retry{10};
  std::chrono::milliseconds exit_retry_max{500};

  /// The defaults, each replaced by its override when one is given.
  static RecordTimings from_env();
};

/// The daemon's one record of its jobs and the home of its admission flags. Shared by every
/// connection and loop; all operations lock internally. The registry lives here (job_table.cc),
/// the stopper in group_stop.cc, the janitor's sweep in job_sweep.cc, the flags in
/// admission_flags.h.
class JobTable : public AdmissionFlags, public std::enable_shared_from_this<JobTable> {
 public:
  /// A table whose jobs directory is opened (made when missing) on its first use: for tools and
  /// tests.
  JobTable(std::filesystem::path exe, std::filesystem::path jobs_dir);
  /// A table working in the jobs directory of the state directory held as `state`, held open
  /// as `jobs_fd` (open_jobs_dir): one removed while in use is made again in `state`, never
  /// through a path.
  JobTable(std::filesystem::path exe, core::fs::HeldDir state, core::sys::UniqueFd jobs_fd);

  const std::filesystem::path& exe() const { return exe_; }
  /// The jobs directory's path: for texts and for readers of ended jobs. Everything the daemon
  /// makes there goes through jobs_fd.
  const std::filesystem::path& jobs_dir() const { return jobs_dir_; }
  /// The jobs directory, held open: job directories are made and opened relative to it, never
  /// through its path, which a job can replace by a link. One removed meanwhile is made and
  /// opened again in the state directory held (see open_jobs_dir), with a warning.
  core::sys::SysResult<std::shared_ptr<const core::sys::UniqueFd>> jobs_fd() const;
  /// The directory of job `job_id`, made when missing, through jobs_fd (see JobDir::open_at).
  core::sys::SysResult<JobDir> open_job_dir(std::string_view job_id) const;
  /// Why the state directory held is gone (removed, with the home or on its own): the daemon
  /// then takes no new job, since it has nowhere to record one, and says what brings its state
  /// back. One moved away is still there, and stays the one held. None while it is there, and
  /// for a table that holds none.
  std::optional<std::string> state_gone() const;

  /// Puts a started or recovered job into the table (replacing an entry of the same id).
  void insert(std::shared_ptr<JobEntry> entry);
  std::shared_ptr<JobEntry> get(std::string_view job_id) const;

  /// Every job as `job_list` shows it.
  std::vector<proto::jobs::JobRow> list_rows() const;
  std::vector<std::string> running_job_ids() const;
  std::uint32_t running_count() const;
  std::vector<pid_t> running_groups() const;
  /// The process of every running job, to signal its group; null for one whose process this
  /// daemon does not hold.
  std::vector<std::shared_ptr<core::sys::Child>> running_processes() const;
  std::vector<std::pair<std::string, std::vector<std::string>>> fabric_jobs() const;

  void note_restart_victims(const std::vector<RestartVictim>& victims);
  bool died_in_restart(std::string_view job_id) const;
  /// The victim of the previous daemon's death under `job_id`, with the owner its record names.
  std::optional<RestartVictim> restart_victim(std::string_view job_id) const;

  /// Sets a pty job's window size; false when the job is unknown, has no terminal or the call
  /// fails.
  bool resize_pty(std::string_view job_id, std::uint16_t cols, std::uint16_t rows);
  /// The same for the job `entry`, whatever the table holds under its id by now.
  static bool resize_pty(JobEntry& entry, std::uint16_t cols, std::uint16_t rows);

  /// Removes old finished jobs and their directories, and stray directories unknown to the
  /// table; returns the number of removals.
  std::size_t sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                             std::uint64_t undelivered_life_s);
  /// The same, with `now_ms` (Unix milliseconds) as the clock: ends of jobs and modification
  /// times of stray directories are aged against it. Stray directories live `stray_life_s`,
  /// by default as long as delivered verdicts.
  std::size_t sweep_finished(std::size_t keep, std::uint64_t delivered_life_s,
                             std::uint64_t undelivered_life_s, std::uint64_t now_ms,
                             std::optional<std::uint64_t> stray_life_s = std::nullopt);

  /// Puts finished jobs recovered from a previous daemon into the table; an id already present
  /// keeps its entry.
  void adopt_recovered(std::vector<std::shared_ptr<JobEntry>> entries);

  // Stopping job groups (group_stop.cc). Signals go to whole groups and are sent with no table
  // lock held.

  /// The runtime stop tasks, output pumps and job waiters run on; set once by serve before the
  /// first start. Without one, each job and each stop gets a small runtime thread of its own.
  void set_executor(asio::any_io_executor ex);
  std::optional<asio::any_io_executor> executor() const;

  /// Held by a job start from its lookup of the id to the insertion of the new entry, so that two
  /// simultaneous starts of one new id never both start a process: a second claim of the same id
  /// waits until the first is released, and then finds the first's entry (or, when the first
  /// failed, starts the job itself). Claims of different ids never wait for each other. Released
  /// by its destructor (on any thread); the waiting claims of the id get it one at a time, in
  /// the order they asked.
  class StartClaim {
   public:
    StartClaim(StartClaim&& other) noexcept;
    StartClaim& operator=(StartClaim&& other) noexcept;
    StartClaim(const StartClaim&) = delete;
    StartClaim& operator=(const StartClaim&) = delete;
    ~StartClaim();

    const std::string& job_id() const { return id_; }

   private:
    friend class JobTable;
    StartClaim(JobTable* table, std::string id) : table_(table), id_(std::move(id)) {}
    void release();
    JobTable* table_;
    std::string id_;
  };
  /// Claims `job_id` for a start. While another start holds it the calling task is suspended,
  /// holding no thread, and resumes on its own executor once the claim is handed to it.
  asio::awaitable<StartClaim> claim_start(std::string job_id);
  /// The same on the calling thread, which waits while another start holds the id: for tools
  /// and tests that start jobs from plain threads. The daemon's tasks use `claim_start`.
  StartClaim claim_start_blocking(std::string_view job_id);
  /// The claim of `job_id` when no start holds it now; none, without waiting, when one does.
  std::optional<StartClaim> try_claim_start(std::string_view job_id);

  /// Stops a job's group: the first request starts the escalation (SIGCONT, `signal`, the grace,
  /// SIGTERM unless `signal` was SIGKILL, the grace, SIGKILL twice), a second one during the grace
  /// phases sends SIGKILL at once, a third changes nothing. False when the id is unknown.
  bool stop_job(std::string_view job_id, int signal, std::uint64_t grace_ms);
  /// The same for the job `entry`, whatever the table holds under its id by now: a caller that
  /// decided on an entry stops that one.
  bool stop_job(const std::shared_ptr<JobEntry>& entry, int signal, std::uint64_t grace_ms);
  /// Records why the job is being stopped (it becomes the job's quarantine), then stops it with
  /// SIGTERM and a 5 s grace. False when the id is unknown.
  bool stop_with_reason(std::string_view job_id, std::string reason);
  /// SIGSTOP to every running group (marked frozen); the number of groups listed.
  std::size_t freeze_all();
  /// SIGCONT to every running group; clears frozen on every entry; the number of groups listed.
  std::size_t thaw_all();

  StopTimings stop_timings;  ///< set before the first stop
  RecordTimings record_timings;  ///< set before the first start
  /// Writes a job's record (`meta.json`, `exit.json`) into its directory; none: JobDir::replace.
  /// Tests put failures in its place, before the first start.
  std::function<core::sys::SysResult<void>(const JobDir& dir, std::string_view name,
                                           std::string_view bytes)>
      write_record;
  /// The exit records waiters hold until a descriptor is free; a stopping daemon writes them.
  std::shared_ptr<HeldRecords> held_records = std::make_shared<HeldRecords>();
  /// The size cap of every new job's spools; lowered only by tests, before the first start.
  std::uint64_t spool_cap = Spool::kCap;
  /// The starts making files in the jobs directory: a stopping daemon closes it and waits for
  /// them (see start_gate.h).
  StartGate start_gate;
  /// Bumped when a job's output and records are complete on disk: the state folder grew. None:
  /// nothing is told. Set before the first start.
  std::shared_ptr<core::sync::Notifier> state_changed;
  /// Bumped when a job starts and when its end is published: what runs has changed. None:
  /// nothing is told. Set before the first start.
  std::shared_ptr<core::sync::Notifier> running_changed;
  /// The file mode creation mask every new job starts with, set before the first start: the
  /// daemon's own is narrower than its user's. None: jobs keep this process's.
  std::optional<mode_t> job_umask;

 private:
  /// Moves the folder `id` of the jobs directory held as `jobs` aside for the leftover remover,
  /// under the id's start claim, and drops `entry` (none for a stray folder) from the table once
  /// it is off the id's path. False, with nothing changed, while a start of the id is under way,
  /// the table holds something else under the id, a stream still reads the job's output, or
  /// the folder cannot be moved.
  bool take_off_path(const std::shared_ptr<const core::sys::UniqueFd>& jobs,
                     const std::string& id, const std::shared_ptr<JobEntry>& entry);
  /// The jobs directory held, opened anew when it was removed meanwhile or is `gone` (one
  /// found removed by a caller).
  core::sys::SysResult<std::shared_ptr<const core::sys::UniqueFd>> held_jobs_fd(
      const core::sys::UniqueFd* gone) const;

  std::filesystem::path exe_;
  std::filesystem::path jobs_dir_;
  core::fs::HeldDir state_;  ///< none for tools and tests: the jobs folder is then made by path
  mutable std::mutex jobs_fd_mu_;
  mutable std::shared_ptr<const core::sys::UniqueFd> jobs_fd_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<JobEntry>, std::less<>> jobs_;
  /// The entries of jobs_ that were running when last looked at, for the scans that want only
  /// those (each submit, each heartbeat of every connection): the table keeps finished jobs for a
  /// day, and scanning them all made every job dearer than the one before. An entry leaves at the
  /// first scan that finds it ended. Under mu_.
  mutable std::map<std::string, std::shared_ptr<JobEntry>, std::less<>> running_;
  /// Calls `visit` with each running entry, in id order, and forgets the ended ones. Under mu_.
  template <class Visit>
  void for_each_running(Visit visit) const;
  mutable std::mutex victims_mu_;
  std::map<std::string, RestartVictim, std::less<>> restart_victims_;
  mutable std::mutex executor_mu_;
  std::optional<asio::any_io_executor> executor_;
  /// What both claims are built on: claims the id on the spot when it is free (true), else
  /// queues `waiter` (false), which the holder's release wakes with the claim handed to it.
  bool claim_or_queue(const std::string& job_id, std::unique_ptr<core::sync::Waiter>& waiter);
  struct ClaimInitiation;  ///< suspends a `claim_start` until its grant
  std::mutex claims_mu_;
  /// Ids whose start is under way, each with the starts waiting for it, first come first.
  std::map<std::string, std::deque<std::unique_ptr<core::sync::Waiter>>, std::less<>> claims_;
};

}  // namespace merovane::agent::jobs
