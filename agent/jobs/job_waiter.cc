#include "agent/jobs/job_waiter.h"
#include "agent/jobs/log_target.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/jobs/job_files.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/sys/process_wait.h"
#include "core/text/clip.h"

namespace merovane::agent::jobs {
namespace {

using namespace asio::experimental::awaitable_operators;
using proto::error::MachineCode;

constexpr std::string_view kWaiterTarget = "merovaned::jobs::waiter";
constexpr std::string_view kSpoolFailedReason =
    "spool write failed mid-job (disk?) - output incomplete, verdict unknown";

struct WaitCall {
  std::shared_ptr<core::sys::Child> child;
  core::sys::SysResult<int> operator()() const { return child->wait(core::sys::Reap::later); }
};

/// Waits for the job's process to end without reaping it; without a process (a caller that
/// failed to hand one over) the wait fails and the outcome records no status.
asio::awaitable<core::sys::SysResult<int>> wait_process(std::shared_ptr<core::sys::Child> child) {
  if (!child) co_return tl::unexpected(core::sys::SysError{"waitid", "", ECHILD});
  auto status = co_await core::sys::async_wait(*child, core::sys::Reap::later);
  if (status || status.error().code == ECANCELED) co_return status;
  // The event loop could not watch the process descriptor: a pool thread waits instead.
  // Named, not braced inside the co_await: g++ 12 destroys such temporaries twice.
  WaitCall wait{child};
  auto waited = co_await core::sync::run_blocking(std::move(wait));
  co_return waited;
}

/// The final reap of a job's process, after its outcome is out.
void reap_process(const std::shared_ptr<core::sys::Child>& child, const std::string& job_id) {
  if (!child) return;
  auto reaped = child->try_wait(core::sys::Reap::now);
  if (!reaped || !*reaped) {
    MV_WARN(kWaiterTarget, "cannot reap a job's process",
            {{"job", job_id},
             {"error", reaped ? std::string("still running") : reaped.error().text()}});
    child->detach();
  }
}

/// Waits for each pump in turn, at most kPumpGrace each, aborting the ones that overrun.
asio::awaitable<void> finish_pumps(const std::vector<std::shared_ptr<OutputPump>>& pumps) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& pump : pumps) {
    // The usual case: the stream ended with the process. No grace timer and race to set up.
    if (!pump || pump->done()) continue;
    asio::steady_timer grace(ex, kPumpGrace);
    auto first = co_await (pump->wait_done() || grace.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      pump->abort();
      co_await pump->wait_done();
    }
  }
}

/// The first `n` bytes of `id`, or nothing when they would not end on a character boundary.
std::string prefix8(std::string_view id) {
  constexpr std::size_t n = 8;
  if (id.size() < n) return {};
  if (id.size() > n && (static_cast<unsigned char>(id[n]) & 0xC0) == 0x80) return {};
  return std::string(id.substr(0, n));
}

/// The tree probe as a plain callable: g++ 12 mishandles lambdas with init-captures that are made
/// inside a coroutine.
struct ProbeCall {
  decltype(TreeGuard::probe) probe;
  std::filesystem::path dir;
  tl::expected<std::string, std::string> operator()() const { return probe(dir); }
};

/// The moved-paths listing as a plain callable, for the same reason.
struct MovedCall {
  decltype(TreeGuard::moved) moved;
  std::filesystem::path dir;
  std::string expected;
  std::string found;
  std::vector<std::string> operator()() const { return moved(dir, expected, found); }
};

/// The outcome a waiter publishes: the wait's, with the verdict's quarantine.
JobOutcome final_outcome(const core::sys::SysResult<int>& wait, std::uint64_t started_at_ms,
                         std::optional<Quarantine> quarantine) {
  JobOutcome outcome = outcome_of_wait(wait, started_at_ms, unix_now_ms());
  if (quarantine) {
    outcome.quarantine = std::move(quarantine->reason);
    outcome.quarantine_code = quarantine->code;
  }
  return outcome;
}

using RecordWrite = std::function<core::sys::SysResult<void>()>;

/// How a record that could not be written is tried again.
struct RecordRetry {
  const JobDir& dir;
  const std::string& bytes;
  const RecordStore& store;
  bool (*passing)(const core::sys::SysError&);  ///< the failures worth another try
  std::chrono::milliseconds longest;             ///< the longest pause between two tries
};

/// Tries the record again with pauses growing up to `retry.longest`, while its failure is one
/// that passes; held meanwhile, so a stopping daemon writes it (it has landed then).
asio::awaitable<core::sys::SysResult<void>> retry_record(core::sys::SysError failed,
                                                         const RecordWrite& write,
                                                         const RecordRetry& retry) {
  core::sys::SysResult<void> result = tl::unexpected(std::move(failed));
  std::optional<HeldRecords::Hold> hold;
  if (retry.store.held) hold.emplace(retry.store.held->hold(retry.dir, kExitFile, retry.bytes));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds next = retry.store.first_retry;
  while (!result && retry.passing(result.error())) {
    pause.expires_after(next);
    co_await pause.async_wait(asio::use_awaitable);
    next = std::min(next * 2, retry.longest);
    result = hold && hold->landed() ? core::sys::SysResult<void>{} : write();
  }
  co_return result;
}

}  // namespace

std::string guard_failed_reason(std::string_view error) {
  return "the tree guard could not run at the job's end (" +
         core::text::clip_text(error, kMovedPathBytes) +
         "): nothing tells whether the job changed its worktree; the verdict is QUARANTINED - "
         "re-run";
}

std::string tree_moved_reason(std::string_view expected, std::string_view found,
                              const std::vector<std::string>& moved) {
  std::string reason = "tree moved during the job (" + prefix8(expected) + " -> " +
                       prefix8(found) + "); the verdict is QUARANTINED - re-run";
  if (moved.empty()) return reason;
  reason += "; moved: ";
  const std::size_t shown = std::min(moved.size(), kMovedPathsShown);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) reason += ", ";
    reason += core::text::clip_text(moved[i], kMovedPathBytes);
  }
  if (moved.size() > shown) reason += ", ...";
  return reason;
}

asio::awaitable<std::optional<Quarantine>> decide_verdict(const std::optional<TreeGuard>& guard,
                                                          JobEntry& entry) {
  if (guard && guard->probe) {
    tl::expected<std::string, std::string> found = tl::unexpected(std::string());
    ProbeCall call{guard->probe, guard->dir};
    try {
      found = co_await core::sync::run_blocking(std::move(call));
    } catch (const std::exception& e) {
      found = tl::unexpected(std::string(e.what()));
    } catch (...) {
      found = tl::unexpected(std::string("the check failed"));
    }
    if (!found) {
      MV_WARN(kTarget, "a job's tree guard could not run at its end - its verdict says so",
              {{"job", entry.job_id}, {"dir", guard->dir.string()}, {"error", found.error()}});
      co_return Quarantine{guard_failed_reason(found.error()), MachineCode::transient};
    }
    if (*found != guard->expect_tree) {
      std::vector<std::string> moved;
      if (guard->moved) {
        MovedCall list{guard->moved, guard->dir, guard->expect_tree, *found};
        try {
          moved = co_await core::sync::run_blocking(std::move(list));
        } catch (...) {
          moved.clear();  // the reason then names no paths
        }
      }
      co_return Quarantine{tree_moved_reason(guard->expect_tree, *found, moved),
                           MachineCode::tree_moved};
    }
  }
  std::optional<std::string> reason;
  {
    std::lock_guard lock(entry.stop_mu);
    reason = std::exchange(entry.stop_reason, std::nullopt);
  }
  if (reason) co_return Quarantine{std::move(*reason), MachineCode::human_stop};
  if (entry.out->failed() || entry.err->failed()) {
    co_return Quarantine{std::string(kSpoolFailedReason), MachineCode::transient};
  }
  co_return std::nullopt;
}

JobOutcome outcome_of_wait(const core::sys::SysResult<int>& wait, std::uint64_t started_at_ms,
                           std::uint64_t now_ms) {
  JobOutcome o;
  if (wait) {
    const int status = *wait;
    const int low = status & 0x7f;
    if (low == 0) {
      o.code = (status >> 8) & 0xff;
    } else if (low >= 1 && low <= 126) {
      o.signal = low;
      o.core_dumped = (status & 0x80) != 0;
    }
  }
  o.wall_ms = now_ms > started_at_ms ? now_ms - started_at_ms : 0;
  return o;
}

asio::awaitable<void> write_exit_record(core::sync::Watch<std::optional<JobOutcome>>& exit_sender,
                                        const core::sys::SysResult<int>& wait,
                                        std::uint64_t started_at_ms, const JobDir& job_dir,
                                        std::optional<Quarantine> quarantine,
                                        const RecordStore& store, OutputCut cut) {
  JobOutcome outcome = final_outcome(wait, started_at_ms, std::move(quarantine));
  ExitRecord record;
  record.code = outcome.code;
  record.signal = outcome.signal;
  record.wall_ms = outcome.wall_ms;
  record.quarantined = outcome.quarantine;
  record.quarantine_code = outcome.quarantine_code;
  record.truncated_out = cut.out;
  record.truncated_err = cut.err;
  const std::string bytes = exit_record_json(record);
  const RecordWrite write = [&]() -> core::sys::SysResult<void> {
    if (store.write) return store.write(job_dir, kExitFile, bytes);
    return job_dir.store(kExitFile, bytes, store.room);
  };
  core::sys::SysResult<void> stored = write();
  if (!stored && is_descriptor_shortage(stored.error())) {
    // A burst of jobs took every descriptor for a moment: the record is held, not dropped, and
    // the outcome waits for it, so a client told of the end finds the record after a restart.
    MV_WARN(kWaiterTarget, "exit record waits for a free descriptor - retried until it lands",
            {{"job", job_dir.path().filename().string()}, {"error", stored.error().text()}});
    const RecordRetry retry{job_dir, bytes, store, is_descriptor_shortage, store.retry_max};
    core::sys::SysError failed = stored.error();
    stored = co_await retry_record(std::move(failed), write, retry);
  }
  if (!stored && is_space_shortage(stored.error())) {
    // A full disk may last: the client hears of the end now, and the record is written again
    // once there is room (or by a stopping daemon), so a later start does not tell of the job as
    // one that died with its daemon.
    MV_WARN(kWaiterTarget, "exit record waits for disk space - written again once there is room",
            {{"job", job_dir.path().filename().string()}, {"error", stored.error().text()}});
    exit_sender.publish(std::move(outcome));
    exit_sender.close();
    const RecordRetry retry{job_dir, bytes, store, is_space_shortage, store.space_retry_max};
    core::sys::SysError failed = stored.error();
    stored = co_await retry_record(std::move(failed), write, retry);
    if (stored) {
      MV_INFO(kWaiterTarget, "exit record written now that there is room",
              {{"job", job_dir.path().filename().string()}});
      co_return;
    }
  }
  if (!stored) {
    // The outcome goes out all the same; only a restart loses it then, and the next daemon
    // tells of the job as one that died with it.
    MV_ERROR(kWaiterTarget,
             "exit record write failed - after a restart the job counts as having no result",
             {{"job", job_dir.path().filename().string()}, {"error", stored.error().text()}});
  }
  if (exit_sender.closed()) co_return;
  exit_sender.publish(std::move(outcome));
  exit_sender.close();
}

asio::awaitable<void> job_waiter(WaiterInput in) {
  const core::sys::SysResult<int> wait = co_await wait_process(in.child);
  co_await finish_pumps(in.pumps);
  // Every writer of the spools is gone: readers may stop at `written`.
  in.entry->out->finish();
  in.entry->err->finish();
  std::optional<Quarantine> verdict = co_await decide_verdict(in.tree_guard, *in.entry);
  // The pool goes back before the outcome is published, so a client that sends the pool's next
  // job as soon as it reads job_exit finds the pool free instead of queueing behind this job.
  // Both things the hold protected are settled by now: the verdict has already read the
  // worktree (no apply could move it while the job held the lease), and the group stays
  // signallable by number because its leader is reaped only after the outcome is out, whatever
  // the lease does (the lease guards the pool, not the process).
  in.lease.release();
  // Through the directory held since the start: the job may have moved its directory away and
  // left a link to another job's under the name.
  if (in.dir) {
    const OutputCut cut{in.entry->out->dropped.load(), in.entry->err->dropped.load()};
    co_await write_exit_record(*in.exit_sender, wait, in.started_at_ms, *in.dir,
                               std::move(verdict), in.store, cut);
    // Ended by itself: no stop will mark it.
    (void)in.dir->clear(kStopRoomFile);
  } else {
    MV_ERROR(kWaiterTarget,
             "exit record write failed - after a restart the job counts as having no result",
             {{"job", in.entry->job_id}, {"error", "no job directory held"}});
    in.exit_sender->publish(final_outcome(wait, in.started_at_ms, std::move(verdict)));
    in.exit_sender->close();
  }
  in.dir.reset();
  if (in.ended) in.ended->notify();
  if (in.running_changed) in.running_changed->notify();
  // Only now: until the outcome was out, a stop could still signal the job's group.
  reap_process(in.child, in.entry->job_id);
  {
    std::lock_guard lock(in.entry->pty_mu);
    in.entry->pty.reset();
  }
}

}  // namespace merovane::agent::jobs
