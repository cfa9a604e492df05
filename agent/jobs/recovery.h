#pragma once
// What a previous daemon left in the jobs directory, turned back into state at start-up. Jobs
// outlive their daemon only as files: `meta.json` from the start, the two spools, and `exit.json`
// when the job ended while its daemon lived.
//
// A job's id is the name of its directory, never what a file inside says: a job can write its
// own directory, and its meta.json is only believed when it names that same directory.
//
//   auto victims = co_await jobs::reap_leftover_groups(jobs_dir);   // before the table exists
//   auto finished = jobs::recover_previous_jobs(jobs_dir);
//   table->adopt_recovered(std::move(finished));
//   table->note_restart_victims(victims);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/jobs/job_table.h"

namespace merovane::agent::jobs {

/// What a previous daemon left running: the jobs without a result (the restart victims) and,
/// of those, the groups whose leader is provably the same process as at its start (same pid,
/// same start time, same boot, and still leading the recorded group).
struct LeftoverJobs {
  std::vector<std::string> victims;
  std::vector<pid_t> verified_groups;
};

/// Reads the jobs directory for leftovers. Never fails; an unreadable jobs directory gives none.
LeftoverJobs find_leftover_jobs(const std::filesystem::path& jobs_dir);

/// Sends `signal` to every verified group of `leftovers`; a failure is logged.
void signal_leftover_groups(const LeftoverJobs& leftovers, int signal);

/// Finds the leftovers and reaps their verified groups: SIGTERM to all of them at once, then,
/// `term_wait` later on a timer of the calling runtime, SIGKILL. Returns the victims' ids.
asio::awaitable<std::vector<std::string>> reap_leftover_groups(
    std::filesystem::path jobs_dir,
    std::chrono::milliseconds term_wait = std::chrono::milliseconds(300));

/// Rebuilds a finished entry for every job directory holding both a meta.json and an exit.json:
/// its output spools reopened at their file sizes, its outcome already published, detached and
/// not delivered. Never fails; an unreadable jobs directory gives nothing.
std::vector<std::shared_ptr<JobEntry>> recover_previous_jobs(const std::filesystem::path& jobs_dir);

}  // namespace merovane::agent::jobs
