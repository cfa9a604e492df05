#pragma once
// What a stopping daemon leaves in the directory of each job still running when its stop ends
// (the grace ran out, a second SIGTERM or Ctrl-C, a drain that failed): the job is left running
// in its own group and the next daemon reaps it, so it has no verdict; but it ended with a stop
// someone asked for, and the next start tells it so instead of as a job whose daemon died under
// it.
//
//   jobs::mark_stopped_jobs(table, {.at_ms = now, .grace_s = 110, .cause = StopCause::grace});
//   ...next start...
//   std::optional<StopMark> mark = jobs::load_stop_mark_at(dirfd);   // recovery
//
// The file is the job's to replace like every file of its directory: a forged one changes only
// the words its own end is told in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::jobs {

class JobTable;

/// What ended the stop while the job still ran.
enum class StopCause { grace, second_sigterm, second_sigint, drain_failed };

struct StopMark {
  std::uint64_t at_ms = 0;    ///< Unix milliseconds of the stop's end
  std::uint64_t grace_s = 0;  ///< the stop's grace
  StopCause cause = StopCause::grace;
  bool operator==(const StopMark&) const = default;
};

/// The bytes of `stopped.json`.
std::string stop_mark_json(const StopMark& mark);
/// `stopped.json` of the job directory held as `dirfd`, read as an untrusted file; none when it
/// is missing or is not one.
std::optional<StopMark> load_stop_mark_at(int dirfd);

/// What the stop's end was, in words that follow "when the worker stopped": "(its 110 s grace
/// ran out)".
std::string stop_cause_text(const StopMark& mark);

/// What mark_stopped_jobs did: every job that ran, marked or not.
struct StopMarks {
  std::vector<std::string> marked;
  /// The jobs whose mark could not be stored, each with why.
  struct Failed {
    std::string job_id;
    std::string why;
  };
  std::vector<Failed> failed;
};

/// Writes `mark` into the directory of every job `table` runs now, into the room its start
/// took for it when it has one (a full disk takes it even so). Through each job's directory
/// held open, never by path.
StopMarks mark_stopped_jobs(JobTable& table, const StopMark& mark);

}  // namespace merovane::agent::jobs
