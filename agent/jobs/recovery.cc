#include "agent/jobs/recovery.h"
#include "agent/jobs/log_target.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/jobs/job_files.h"
#include "agent/jobs/spawn.h"
#include "core/fs/dir_reader.h"
#include "core/fs/remove_tree.h"
#include "core/log/log.h"
#include "core/sys/error.h"
#include "core/text/utf8.h"

namespace merovane::agent::jobs {
namespace {

namespace fs = std::filesystem;

/// The names in the jobs directory, in the order the directory yields them.
std::vector<std::string> entry_names(const fs::path& jobs_dir) {
  auto dir = core::fs::DirReader::open(jobs_dir);
  if (!dir) return {};
  return dir->names();
}

/// True for a directory, reached through links as the previous daemon may have laid it out.
bool is_dir_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

/// The meta.json of job directory `name`, when it is one the daemon can believe: a job id is a
/// plain directory name, and the file must name the directory it lies in. Anything else was not
/// written by a daemon for this directory (a job may write its own directory).
std::optional<JobMeta> trusted_meta(const fs::path& jobs_dir, const std::string& name) {
  if (!core::fs::is_plain_name(name) || !core::text::is_valid_utf8(name)) return std::nullopt;
  auto meta = load_job_meta(jobs_dir / name);
  if (!meta) return std::nullopt;
  if (meta->job_id != name) {
    MV_WARN(kTarget, "job directory names another job in its meta.json - not trusted",
            {{"dir", name}});
    return std::nullopt;
  }
  return std::move(*meta);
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
  LeftoverJobs leftovers;
  for (const std::string& name : entry_names(jobs_dir)) {
    const fs::path dir = jobs_dir / name;
    if (!is_dir_at(dir) || present(dir / kExitFile)) continue;
    auto meta = trusted_meta(jobs_dir, name);
    if (!meta) continue;
    leftovers.victims.push_back(name);
    if (!verified_leader(*meta)) continue;
    MV_WARN(kTarget, "reaping verified leftover job group from a previous daemon",
            {{"pid", std::uint64_t{meta->pid}}, {"pgid", std::int64_t{meta->pgid}}});
    leftovers.verified_groups.push_back(meta->pgid);
  }
  return leftovers;
}

void signal_leftover_groups(const LeftoverJobs& leftovers, int signal) {
  for (pid_t pgid : leftovers.verified_groups) signal_leftover(pgid, signal);
}

asio::awaitable<std::vector<std::string>> reap_leftover_groups(fs::path jobs_dir,
                                                               std::chrono::milliseconds term_wait) {
  LeftoverJobs leftovers = find_leftover_jobs(jobs_dir);
  if (!leftovers.verified_groups.empty()) {
    signal_leftover_groups(leftovers, SIGTERM);
    asio::steady_timer grace(co_await asio::this_coro::executor, term_wait);
    co_await grace.async_wait(asio::use_awaitable);
    signal_leftover_groups(leftovers, SIGKILL);
  }
  co_return std::move(leftovers.victims);
}

std::vector<std::shared_ptr<JobEntry>> recover_previous_jobs(const fs::path& jobs_dir) {
  std::vector<std::shared_ptr<JobEntry>> entries;
  for (const std::string& name : entry_names(jobs_dir)) {
    const fs::path dir = jobs_dir / name;
    if (!core::text::is_valid_utf8(name) || !is_dir_at(dir)) continue;
    auto record = load_exit_record(dir);
    if (!record) continue;
    auto meta = trusted_meta(jobs_dir, name);
    if (!meta) continue;
    auto e = std::make_shared<JobEntry>();
    e->job_id = name;
    e->argv0 = meta->argv0;
    e->leader_start = meta->leader_start;
    e->client = meta->client;
    e->air_id = meta->air_id;
    e->member = meta->member;
    e->started_at_ms = meta->started_at_ms;
    e->pid = meta->pid;
    e->pgid = meta->pgid;
    e->out = Spool::open_existing(dir / kOutLog);
    e->err = Spool::open_existing(dir / kErrLog);
    e->outcome->publish(outcome_of(*record));
    e->outcome->close();  // nothing will ever publish again
    // No connection owns a recovered job: it counts as detached from the start.
    e->submitted_detached = true;
    e->detached_by_request = true;
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace merovane::agent::jobs
