#include "agent/jobs/group_stop.h"

#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/jobs/spawn.h"
#include "core/log/log.h"
#include "core/sys/duration.h"
#include "core/sys/process.h"

namespace merovane::agent::jobs {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kStopTarget = "merovaned::jobs::stop";
constexpr std::uint64_t kMinGraceMs = 100;
constexpr std::uint64_t kReasonGraceMs = 5000;

/// Signals the job's group through its process handle, which refuses once the leader is
/// reaped: the group id may name a stranger's group by then. A vanished group is no failure;
/// anything else is logged.
void signal_group(const std::shared_ptr<core::sys::Child>& process, int signal) {
  if (!process) return;
  auto sent = process->signal_group(signal);
  if (!sent && sent.error().code != ESRCH) {
    MV_WARN(kStopTarget, "cannot signal a job group",
            {{"error", sent.error().text()}, {"signal", std::int64_t{signal}}});
  }
}

void set_stage(JobEntry& entry, std::uint8_t stage) {
  std::lock_guard lock(entry.stop_mu);
  entry.stop_stage = stage;
}

}  // namespace

asio::awaitable<bool> wait_exit_within(std::shared_ptr<core::sync::Watch<std::optional<JobOutcome>>> outcome,
                                       std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::uint64_t seen = outcome->version();
    if (outcome->get() || outcome->closed()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer timer(ex, deadline);
    auto which = co_await (outcome->wait_change(seen) || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) co_return outcome->get().has_value() || outcome->closed();
  }
}

asio::awaitable<void> kill_unkillable_group(std::shared_ptr<JobTable> table,
                                            std::shared_ptr<JobEntry> entry, int signal,
                                            std::uint64_t grace_ms) {
  // A client may ask for any grace up to 2^64-1 ms: it saturates instead of wrapping to none.
  const auto grace = core::sys::saturating_ms(std::max(grace_ms, kMinGraceMs));
  const pid_t pgid = entry->pgid;
  const std::shared_ptr<core::sys::Child> process = entry->process;
  // A frozen or background job must be able to act on the signal: wake it and lift its niceness.
  signal_group(process, SIGCONT);
  if (process) {
    // The reset only matters while the group lives; a vanished one needs none.
    auto reset = process->set_group_priority(0);
    if (!reset && reset.error().code != ESRCH) {
      MV_WARN(kStopTarget, "cannot reset a stopping job group's priority",
              {{"job", entry->job_id}, {"error", reset.error().text()}});
    }
  }
  signal_group(process, signal);
  if (co_await wait_exit_within(entry->outcome, grace)) co_return;
  if (signal != SIGKILL) {
    signal_group(process, SIGTERM);
    if (co_await wait_exit_within(entry->outcome, grace)) co_return;
  }
  set_stage(*entry, 2);
  signal_group(process, SIGKILL);
  const StopTimings timings = table->stop_timings;
  if (co_await wait_exit_within(entry->outcome,
                                core::sys::saturating_ms(timings.first_kill_wait_ms))) {
    co_return;
  }
  signal_group(process, SIGKILL);
  if (co_await wait_exit_within(entry->outcome,
                                core::sys::saturating_ms(timings.second_kill_wait_ms))) {
    co_return;
  }
  MV_ERROR(kStopTarget, "unkillable job group; worker DEGRADED",
           {{"job", entry->job_id}, {"pgid", static_cast<std::int64_t>(pgid)}});
  table->set_unkillable(UnkillableGroup{entry->leader_start, pgid, entry->pid});
  table->degraded.store(true);
}

void JobTable::set_executor(asio::any_io_executor ex) {
  std::lock_guard lock(executor_mu_);
  executor_ = std::move(ex);
}

bool JobTable::stop_job(std::string_view job_id, int signal, std::uint64_t grace_ms) {
  std::shared_ptr<JobEntry> entry = get(job_id);
  return entry && stop_job(entry, signal, grace_ms);
}

bool JobTable::stop_job(const std::shared_ptr<JobEntry>& entry, int signal,
                        std::uint64_t grace_ms) {
  if (!entry->is_running()) return true;
  bool start_task = false;
  {
    std::lock_guard lock(entry->stop_mu);
    if (entry->stop_stage == 0) {
      entry->stop_stage = 1;
      start_task = true;
    } else if (entry->stop_stage == 1) {
      entry->stop_stage = 2;
    } else {
      return true;
    }
  }
  if (!start_task) {
    signal_group(entry->process, SIGKILL);
    return true;
  }
  std::shared_ptr<JobTable> self = shared_from_this();
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(executor_mu_);
    ex = executor_;
  }
  if (ex) {
    // Its waits race an exit against a timer: a strand of its own keeps them apart.
    asio::co_spawn(asio::make_strand(*ex), kill_unkillable_group(self, entry, signal, grace_ms),
                   core::telemetry::log_panics());
  } else {
    // No runtime (a tool or a test without serve): the escalation gets a small one of its own.
    std::thread([self, entry, signal, grace_ms] {
      asio::io_context io;
      asio::co_spawn(io, kill_unkillable_group(self, entry, signal, grace_ms),
                     core::telemetry::log_panics());
      io.run();
    }).detach();
  }
  return true;
}

bool JobTable::stop_with_reason(std::string_view job_id, std::string reason) {
  std::shared_ptr<JobEntry> entry = get(job_id);
  if (!entry) return false;
  {
    std::lock_guard lock(entry->stop_mu);
    entry->stop_reason = std::move(reason);
  }
  // The entry the reason went to, not whatever the id names by now.
  return stop_job(entry, SIGTERM, kReasonGraceMs);
}

std::size_t JobTable::freeze_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : jobs_) {
      if (e->is_running()) e->frozen.store(true);
    }
  }
  std::vector<std::shared_ptr<core::sys::Child>> groups = running_processes();
  for (const auto& g : groups) signal_group(g, SIGSTOP);
  return groups.size();
}

std::size_t JobTable::thaw_all() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : jobs_) e->frozen.store(false);
  }
  std::vector<std::shared_ptr<core::sys::Child>> groups = running_processes();
  for (const auto& g : groups) signal_group(g, SIGCONT);
  return groups.size();
}

}  // namespace merovane::agent::jobs
