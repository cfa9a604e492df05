#include "agent/jobs/recovery.h"
#include "agent/jobs/log_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/job_files.h"
#include "agent/jobs/leftovers.h"
#include "agent/jobs/spawn.h"
#include "agent/jobs/stop_mark.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/fs/untrusted_read.h"
#include "core/log/log.h"
#include "core/sys/error.h"
#include "core/sys/unique_fd.h"
#include "core/text/join.h"
#include "core/text/utf8.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;

/// Why a spool a previous daemon left cannot be replayed: anything but a missing file or a
/// regular one within the cap (a link, a FIFO, a directory, a file grown past what a daemon ever
/// stores) was put there by the job. Looked at, never opened.
std::optional<std::string> spool_refusal(int dirfd, std::string_view file) {
  struct stat st {};
  const std::string name(file);
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  auto refused =
      core::fs::untrusted_refusal(st, {.max_bytes = Spool::kCap, .follow_last_link = false});
  if (!refused) return std::nullopt;
  return fmt::format("{}: {}", file, refused->reason);
}

/// True when `name` stands in the directory `dirfd`, whatever it is.
bool stands_at(int dirfd, std::string_view name) {
  struct stat st {};
  const std::string entry(name);
  return ::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/// True when a job's output file stands in the directory: the job start made it.
bool has_spool(int dirfd) { return stands_at(dirfd, kOutLog) || stands_at(dirfd, kErrLog); }

/// True once a start has told of the job directory (see note_restart_reported).
bool reported_before(int dirfd) { return stands_at(dirfd, kRestartNotedFile); }

/// The job directory `name` of the jobs directory `jobs_fd`, entered only when it is a directory
/// of its own: a link a job left in its place leads to someone else's files.
core::sys::UniqueFd open_job_entry(int jobs_fd, const std::string& name) {
  return core::sys::UniqueFd(
      ::openat(jobs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/// The jobs directory at `jobs_dir`, not followed when it is a link.
core::sys::UniqueFd open_jobs_entry(const fs::path& jobs_dir) {
  return core::sys::UniqueFd(
      ::open(jobs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

/// The leader recorded in `meta` is still that very process and still leads the recorded group.
bool verified_leader(const JobMeta& meta) {
  if (meta.leader_start.empty() || meta.pid == 0 || meta.pgid <= 0) return false;
  const pid_t pid = static_cast<pid_t>(meta.pid);
  if (pid <= 0) return false;
  auto now = process_start_identity(pid);
  if (!now || *now != meta.leader_start) return false;
  // The identity proves the process; the group to signal must be its own, not merely one the
  // file names.
  return ::getpgid(pid) == meta.pgid;
}

JobOutcome outcome_of(const ExitRecord& record) {
  JobOutcome o;
  o.code = record.code;
  o.signal = record.signal;
  o.core_dumped = false;
  o.wall_ms = record.wall_ms;
  o.quarantine = record.quarantined;
  o.quarantine_code = record.quarantine_code;
  return o;
}

/// The finished entry of a job that ended while the previous daemon lived.
std::shared_ptr<JobEntry> rebuilt_entry(const fs::path& dir, const std::string& name,
                                        const JobMeta& meta, const ExitRecord& record) {
  auto e = std::make_shared<JobEntry>();
  e->job_id = name;
  e->argv0 = meta.argv0;
  e->leader_start = meta.leader_start;
  e->client = meta.client;
  e->air_id = meta.air_id;
  e->member = meta.member;
  e->started_at_ms = meta.started_at_ms;
  e->pid = meta.pid;
  e->pgid = meta.pgid;
  e->out = Spool::open_existing(dir / kOutLog);
  e->err = Spool::open_existing(dir / kErrLog);
  // What the cap refused was told with the exit: a reattach tells the same.
  e->out->dropped.store(record.truncated_out);
  e->err->dropped.store(record.truncated_err);
  e->outcome->publish(outcome_of(record));
  e->outcome->close();  // nothing will ever publish again
  // No connection owns a recovered job: it counts as detached from the start.
  e->submitted_detached = true;
  e->detached_by_request = true;
  return e;
}

/// A leftover group that is already gone is what the reaping wants; any other failure is logged.
void signal_leftover(pid_t pgid, int signal) {
  if (::kill(-pgid, signal) == 0 || errno == ESRCH) return;
  MV_WARN(kTarget, "cannot signal a leftover job group",
          {{"pgid", std::int64_t{pgid}},
           {"signal", std::int64_t{signal}},
           {"error", core::sys::errno_text(errno)}});
}

}  // namespace

LeftoverJobs find_leftover_jobs(const fs::path& jobs_dir) {
  core::sys::UniqueFd jobs = open_jobs_entry(jobs_dir);
  if (!jobs) return {};
  return find_leftover_jobs(jobs.get(), jobs_dir);
}

LeftoverJobs find_leftover_jobs(int jobs_fd, const fs::path& jobs_dir) {
  LeftoverJobs leftovers;
  auto reader = core::fs::DirReader::open_at(jobs_fd);
  if (!reader) return leftovers;
  for (const std::string& name : reader->names()) {
    // A job id is a plain directory name.
    if (!core::fs::is_plain_name(name) || !core::text::is_valid_utf8(name)) continue;
    // What a start moved aside is the remover's, whatever it holds (a job could have left a
    // meta.json in it).
    if (is_leftover_name(name)) continue;
    const fs::path dir = jobs_dir / name;
    const core::sys::UniqueFd held = open_job_entry(jobs_fd, name);
    if (!held) continue;
    const int dirfd = held.get();
    auto meta = load_job_meta_at(dirfd);
    if (meta && meta->job_id != name) {
      // Not written by a daemon for this directory.
      MV_WARN(kTarget, "job directory names another job in its meta.json - not trusted",
              {{"dir", name}});
      continue;
    }
    auto record = load_exit_record_at(dirfd);
    const bool reported = reported_before(dirfd);
    std::vector<std::string> unreadable;
    if (!meta && !meta.error().missing) unreadable.push_back(meta.error().text);
    if (!record && !record.error().missing) unreadable.push_back(record.error().text);
    for (std::string_view spool : {kOutLog, kErrLog}) {
      if (auto refused = spool_refusal(dirfd, spool)) unreadable.push_back(std::move(*refused));
    }
    if (!unreadable.empty() && !reported) {
      MV_WARN(kTarget, "unreadable job files from a previous daemon - a job without a readable "
                       "result counts as having none",
              {{"job", name}, {"files", core::text::join(unreadable, "; ")}});
      leftovers.told.push_back(name);
    }
    // Without its meta.json the directory is no job the daemon can own. One with output was
    // started all the same (its record was cut, or the disk was full): its id is its name, and
    // with no record of its start to trust, it died with its daemon as far as anyone can tell.
    if (!meta && !has_spool(dirfd)) continue;
    if (meta && record) {
      leftovers.finished.push_back(rebuilt_entry(dir, name, *meta, *record));
      continue;
    }
    // No exit.json, or one that cannot be read (cut by a crash or a full disk, or replaced by
    // the job): the job has no result.
    // Its id stays with the names it was started for: another client's submission of it would
    // replace the owner's files and take the id over.
    RestartVictim victim{name, std::nullopt, load_stop_mark_at(dirfd)};
    if (meta) victim.owner = JobNames{meta->client, meta->air_id, meta->member};
    const bool stopped = victim.stopped.has_value();
    leftovers.victims.push_back(std::move(victim));
    if (!reported) {
      (stopped ? leftovers.unreported_stopped : leftovers.unreported).push_back(name);
      if (unreadable.empty()) leftovers.told.push_back(name);
    }
    if (!meta || !verified_leader(*meta)) continue;
    MV_WARN(kTarget, "reaping verified leftover job group from a previous daemon",
            {{"pid", std::uint64_t{meta->pid}}, {"pgid", std::int64_t{meta->pgid}}});
    leftovers.verified_groups.push_back(meta->pgid);
  }
  return leftovers;
}

void signal_leftover_groups(const std::vector<pid_t>& groups, int signal) {
  for (pid_t pgid : groups) signal_leftover(pgid, signal);
}

asio::awaitable<void> reap_leftover_groups(std::vector<pid_t> groups,
                                           std::chrono::milliseconds term_wait) {
  if (groups.empty()) co_return;
  signal_leftover_groups(groups, SIGTERM);
  asio::steady_timer grace(co_await asio::this_coro::executor, term_wait);
  co_await grace.async_wait(asio::use_awaitable);
  signal_leftover_groups(groups, SIGKILL);
}

std::vector<std::shared_ptr<JobEntry>> recover_previous_jobs(const fs::path& jobs_dir) {
  return find_leftover_jobs(jobs_dir).finished;
}

void note_restart_reported(const fs::path& jobs_dir, const std::vector<std::string>& ids) {
  core::sys::UniqueFd jobs = open_jobs_entry(jobs_dir);
  if (jobs) note_restart_reported(jobs.get(), ids);
}

void note_restart_reported(int jobs_fd, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    // The directory itself, never a link a job put under its name: the mark goes into no one
    // else's directory.
    const core::sys::UniqueFd dir = open_job_entry(jobs_fd, id);
    if (!dir) continue;
    struct stat before {};
    if (::fstat(dir.get(), &before) != 0) continue;
    // Exclusive and without following: whatever is already under the name (the job's own doing)
    // counts as the mark, and nothing is opened through a link.
    const std::string mark_name(kRestartNotedFile);
    core::sys::UniqueFd mark(::openat(dir.get(), mark_name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!mark) continue;  // the next start tells of the job once more
    mark.reset();
    // The janitor removes a dead job's directory by its age: the mark must not make it younger.
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    (void)::futimens(dir.get(), times);
  }
}

}  // namespace merovane::agent::jobs
