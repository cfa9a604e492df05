#pragma once
// What a previous daemon left in the jobs directory, turned back into state at start-up. Jobs
// outlive their daemon only as files: `meta.json` from the start, the two spools, and `exit.json`
// when the job ended while its daemon lived.
//
// A job's id is the name of its directory, never what a file inside says: a job can write its
// own directory, and its meta.json is only believed when it names that same directory. For the
// same reason every file is read as untrusted (see job_files.h): one that cannot be read is
// reported once, naming the job, and a job whose exit.json cannot be read has no result.
//
//   auto previous = jobs::find_leftover_jobs(jobs_fd, jobs_dir);   // before the table exists
//   co_await jobs::reap_leftover_groups(previous.verified_groups);
//   table->adopt_recovered(std::move(previous.finished));
//   table->note_restart_victims(previous.victims);
//   jobs::note_restart_reported(jobs_fd, previous.told);           // after telling of them

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::jobs {

/// What a previous daemon left: the jobs without a result (the restart victims), the victims no
/// earlier start has reported yet, the groups of victims whose leader is provably the same
/// process as at its start (same pid, same start time, same boot, and still leading the recorded
/// group), and the jobs that ended while it lived, rebuilt as finished entries (output spools
/// reopened at their file sizes, outcome already published, detached and not delivered).
struct LeftoverJobs {
  std::vector<RestartVictim> victims;
  /// The victims no earlier start has reported: those whose daemon died under them, and those a
  /// stop left running (marked, see stop_mark.h).
  std::vector<std::string> unreported;
  std::vector<std::string> unreported_stopped;
  /// The directories this reading tells of, in a warning of its own (unreadable files) or among
  /// `unreported`: to be marked with note_restart_reported once the warnings are out.
  std::vector<std::string> told;
  std::vector<pid_t> verified_groups;
  std::vector<std::shared_ptr<JobEntry>> finished;
};

/// Reads every job directory once. Never fails; an unreadable jobs directory gives nothing. A
/// name that is not a directory of its own (a link a job left, a file) is no job: nothing is
/// read or written through it.
LeftoverJobs find_leftover_jobs(const std::filesystem::path& jobs_dir);
/// The same in the jobs directory held as `jobs_fd` (`jobs_dir` names it in texts).
LeftoverJobs find_leftover_jobs(int jobs_fd, const std::filesystem::path& jobs_dir);

/// Sends `signal` to every verified group of `leftovers`; a failure is logged.
void signal_leftover_groups(const std::vector<pid_t>& groups, int signal);

/// Reaps the verified groups: SIGTERM to all of them at once, then, `term_wait` later on a timer
/// of the calling runtime, SIGKILL.
asio::awaitable<void> reap_leftover_groups(
    std::vector<pid_t> groups,
    std::chrono::milliseconds term_wait = std::chrono::milliseconds(300));

/// The finished entries of find_leftover_jobs alone.
std::vector<std::shared_ptr<JobEntry>> recover_previous_jobs(const std::filesystem::path& jobs_dir);

/// Marks the victims `ids` as reported, so that the next start counts them among the victims but
/// not among the unreported ones. The job directories keep their modification times (the
/// janitor's clock for them) and their files stay as they are.
void note_restart_reported(const std::filesystem::path& jobs_dir,
                           const std::vector<std::string>& ids);
/// The same in the jobs directory held as `jobs_fd`.
void note_restart_reported(int jobs_fd, const std::vector<std::string>& ids);

}  // namespace merovane::agent::jobs
