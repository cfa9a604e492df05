#pragma once
// What a previous daemon left in the jobs directory, turned back into state at start-up. Jobs
// outlive their daemon only as files: `meta.json` from the start, the two spools, and `exit.json`
// when the job ended while its daemon lived.
//
// A job's id is the name of its directory, never what a file inside says: a job can write its
// own directory, and its meta.json is only believed when it names that same directory.
//
//   auto victims = jobs::reap_leftover_groups(jobs_dir);    // before the table exists
//   auto finished = jobs::recover_previous_jobs(jobs_dir);
//   table->adopt_recovered(std::move(finished));
//   table->note_restart_victims(victims);

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/jobs/job_table.h"

namespace merovane::agent::jobs {

/// Finds the jobs without a result and returns their ids (the restart victims). A victim whose
/// group leader is provably the same process as at its start (same pid, same start time, same
/// boot, and still leading the recorded group) has its group sent SIGTERM and, `term_wait` later,
/// SIGKILL. Never fails; an unreadable jobs directory gives no victims.
std::vector<std::string> reap_leftover_groups(
    const std::filesystem::path& jobs_dir,
    std::chrono::milliseconds term_wait = std::chrono::milliseconds(300));

/// Rebuilds a finished entry for every job directory holding both a meta.json and an exit.json:
/// its output spools reopened at their file sizes, its outcome already published, detached and
/// not delivered. Never fails; an unreadable jobs directory gives nothing.
std::vector<std::shared_ptr<JobEntry>> recover_previous_jobs(const std::filesystem::path& jobs_dir);

}  // namespace merovane::agent::jobs
