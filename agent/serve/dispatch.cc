#include "agent/serve/dispatch.h"
#include "agent/serve/log_target.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/fabric/probe.h"
#include "agent/serve/admission.h"
#include "agent/serve/fabric_loops.h"
#include "agent/serve/job_ownership.h"
#include "agent/serve/job_list.h"
#include "agent/serve/submit/submit.h"
#include "agent/serve/limits.h"
#include "agent/serve/members_book.h"
#include "agent/serve/queued_rows.h"
#include "agent/serve/serve.h"
#include "agent/serve/status_loop.h"
#include "agent/serve/workspace_tasks.h"
#include "agent/workspace/apply.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/pool_folders.h"
#include "agent/host/login_env.h"
#include "core/log/log.h"
#include "core/state/switch_state.h"
#include "core/sync/blocking.h"
#include "core/sync/long_wait.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;

std::string_view signal_word(ctl::CancelSignal s) {
  switch (s) {
    case ctl::CancelSignal::interrupt: return "Int";
    case ctl::CancelSignal::term: return "Term";
    case ctl::CancelSignal::kill: return "Kill";
  }
  return "Term";
}

/// set_admission for the blocking pool, with the switch's lock the task already waited for.
/// (A named callable: g++ 12 mishandles lambdas with captures made inside a coroutine.)
struct AdmissionCall {
  std::shared_ptr<jobs::JobTable> jobs;
  core::paths::Paths paths;
  AuditLog audit;
  std::string client_id;
  core::sync::Requester requester;
  bool at_machine = false;
  AdmissionMode mode;
  std::string reason;
  std::shared_ptr<core::sys::SysResult<core::fs::FileLock>> switch_lock;
  AdmissionOutcome operator()() const {
    const SwitchLocker held = [lock = switch_lock] { return std::move(*lock); };
    const AdmissionAsker asker{client_id, requester, at_machine};
    return set_admission(*jobs, paths, audit, asker, mode, reason, held);
  }
};

/// The code of a switch that could not be changed: a held lock may be had on a retry.
MachineCode unchanged_code(int errno_code, bool lock_held) {
  if (lock_held) return MachineCode::transient;
  return errno_code == ENOSPC || errno_code == EDQUOT ? MachineCode::disk_full
                                                      : MachineCode::internal;
}

/// FabricState::assign for the blocking pool. (A named callable, as above.)
struct FabricAssignCall {
  std::shared_ptr<fabric::FabricState> fabric;
  std::string air_id;
  std::vector<proto::fabric::FabricService> services;
  tl::expected<std::vector<proto::fabric::FabricEntry>, std::string> operator()() const {
    return fabric->assign(air_id, services);
  }
};

/// FabricState::release for the blocking pool.
struct FabricReleaseCall {
  std::shared_ptr<fabric::FabricState> fabric;
  std::string air_id;
  std::vector<std::string> names;
  void operator()() const { fabric->release(air_id, names); }
};

/// The cancel's refusal of a job that belongs to `owner` (owner_name), with a remedy `peer` can
/// use: behind the gate no verb of the worker's own runs, so a gated member is told whom to ask.
ctl::JobRejected foreign_cancel(const std::string& job_id, const std::string& owner,
                                const Peer& peer) {
  ctl::JobRejected rej;
  rej.job_id = job_id;
  rej.code = MachineCode::admission_paused;
  const std::string id = shown_text(job_id, kListedTextBytes);
  const std::string whose = shown_text(owner, kEchoedTextBytes);
  rej.reason =
      peer.gated
          ? fmt::format("job {} belongs to {} - only they, or this worker's owner, can cancel "
                        "it: ask them",
                        id, whose)
          : fmt::format("job {} belongs to {} - cancel it from there, or `merovaned pause "
                        "--now` at the worker",
                        id, whose);
  return rej;
}

/// The answer a queued job's withdrawal gets.
ctl::JobRejected cancelled_while_queued(const std::string& job_id) {
  ctl::JobRejected rej;
  rej.job_id = job_id;
  rej.code = MachineCode::admission_paused;
  rej.reason = "cancelled while queued";
  return rej;
}

}  // namespace

asio::awaitable<bool> send_reply(const MuxHandle& mux, ctl::Control message) {
  auto sent = co_await mux.send_control(std::move(message));
  co_return sent.has_value();
}

asio::awaitable<void> tell_withdrawn(const std::string& job_id,
                                     const std::vector<QueuedCancel::Withdrawn>& withdrawn,
                                     const ConnJobs& conn) {
  for (const QueuedCancel::Withdrawn& gone : withdrawn) {
    const bool own = std::any_of(conn.queued.begin(), conn.queued.end(),
                                 [&](const ConnJobs::Queued& q) { return q.token == gone.token; });
    if (own) continue;
    ctl::Control told = cancelled_while_queued(job_id);
    (void)co_await gone.mux.send_control(std::move(told));
  }
}

asio::awaitable<bool> ControlHandlers::reply(ctl::Control message) {
  return send_reply(mux_, std::move(message));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::Ping& ping) {
  ctl::Pong pong;
  pong.nonce = ping.nonce;
  pong.ts_ms = now_ms();
  co_return co_await reply(std::move(pong));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::SetAdmission& req) {
  // The reason is kept (state.json, the drain) and repeated in every heartbeat.
  if (auto too_long = oversize_refusal("the admission reason", req.reason, kMaxReasonBytes)) {
    ctl::Error err;
    err.code = MachineCode::payload_too_big;
    err.message = std::move(*too_long);
    co_return co_await reply(std::move(err));
  }
  AdmissionMode mode = req.mode == ctl::Admission::drain    ? AdmissionMode::drain
                       : req.mode == ctl::Admission::paused ? AdmissionMode::paused
                                                            : AdmissionMode::open;
  // The switch's lock is waited for here, holding no thread (a job may hold it for as long as
  // it likes, and job starts need the blocking pool); then the switch file is read, written and
  // flushed, the audit log appended: on the blocking pool, briefly.
  auto switch_lock = std::make_shared<core::sys::SysResult<core::fs::FileLock>>(
      tl::unexpected(core::sys::SysError{"flock", "", EINVAL, "not taken for a drain"}));
  if (mode != AdmissionMode::drain) {
    std::filesystem::path lock_path = core::state::switch_lock_path(ctx_.shared->paths);
    const std::chrono::milliseconds bound = core::fs::lock_wait_bound();
    *switch_lock = co_await core::sync::lock_within(std::move(lock_path), bound);
  }
  // The owner at this machine, as stop-all knows it: never a member, whatever it claims.
  const bool at_machine = !stop_all_refusal(peer_, node_name());
  AdmissionCall call{ctx_.shared->jobs, ctx_.shared->paths, ctx_.audit, peer_.client_id,
                     peer_.requester_key(), at_machine, mode, req.reason, switch_lock};
  AdmissionOutcome outcome = co_await core::sync::run_blocking(std::move(call));
  if (outcome.refused) {
    ctl::Error err;
    err.code = MachineCode::admission_paused;
    err.message = *outcome.refused;
    co_return co_await reply(std::move(err));
  }
  if (outcome.unsaved || outcome.unlocked) {
    const int code = outcome.unsaved ? outcome.unsaved->cause.code : outcome.unlocked->code;
    ctl::Error err;
    err.code = unchanged_code(
        code, outcome.unlocked && core::fs::FileLock::is_held(*outcome.unlocked));
    err.message = fmt::format("{} - the worker's admission did not change",
                              outcome.unsaved ? outcome.unsaved->text() : outcome.unlocked->text());
    co_return co_await reply(std::move(err));
  }
  // The switch is open, but no job can start: the answer says so, never that work is taken.
  if (mode == AdmissionMode::open) {
    if (std::optional<std::string> gone = ctx_.shared->jobs->state_gone()) {
      ctl::Error err;
      err.code = MachineCode::internal;
      err.message = fmt::format("{}; running jobs finish, no new one starts", *gone);
      co_return co_await reply(std::move(err));
    }
  }
  ctl::AdmissionChanged changed;
  changed.mode = req.mode;
  changed.reason = req.reason;
  changed.source = peer_.client_id;
  co_return co_await reply(std::move(changed));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobSubmit& req) {
  SubmitServices services = submit_services(*ctx_.shared, ctx_.audit);
  co_return co_await submit_job(std::move(req), std::move(services), mux_, peer_, conn_);
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobStopAll& req) {
  auto& table = *ctx_.shared->jobs;
  const std::string node = node_name();
  if (const std::optional<std::string_view> why = stop_all_refusal(peer_, node)) {
    co_await record_audit(ctx_.audit, "stop-all-refused", peer_.client_id, "-", *why);
    ctl::Error err;
    err.code = MachineCode::admission_paused;
    err.message = fmt::format(
        "stop-all is worker-local (this box is {}) - use `merovaned pause --now` AT the worker",
        node);
    co_return co_await reply(std::move(err));
  }
  // The reason becomes each job's stop reason, kept in its exit record: bounded, and cut
  // rather than refused, since a stop must not fail over its wording.
  const std::string reason = core::text::clip_text(req.reason, kMaxReasonBytes);
  const std::vector<std::string> running = table.running_job_ids();
  for (const auto& id : running) {
    co_await record_audit(ctx_.audit, "human-stop", peer_.client_id, id, reason);
    table.stop_with_reason(id, reason);
  }
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobResize& req) {
  // Another member's job is left as an unknown one would be: its terminal keeps its size.
  std::shared_ptr<jobs::JobEntry> entry = ctx_.shared->jobs->get(req.job_id);
  if (entry && co_await may_touch(*entry)) {
    // The entry decided on: the id may name another job by now.
    jobs::JobTable::resize_pty(*entry, req.size.cols, req.size.rows);
  }
  co_return true;
}

asio::awaitable<bool> ControlHandlers::may_touch(const jobs::JobEntry& entry) {
  jobs::JobNames names{entry.client, entry.air_id, entry.member};
  co_return co_await may_touch(names);
}

asio::awaitable<bool> ControlHandlers::may_touch(const jobs::JobNames& owner) {
  std::shared_ptr<const core::roster::Book> book = co_await members_book(ctx_.shared->files);
  const std::optional<std::string> air_member = member_of_air(*book, owner.air_id);
  co_return may_touch_job(owner.client, owner.air_id, owner.member, peer_, air_member);
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobCancel& req) {
  auto& shared = *ctx_.shared;
  const std::string_view word = signal_word(req.signal);
  co_await record_audit(ctx_.audit, "cancel", peer_.client_id, req.job_id, word);
  // Named before the wait: g++ 12 mishandles a condition variable that lives across a co_await.
  std::shared_ptr<jobs::JobEntry> entry = shared.jobs->get(req.job_id);
  if (entry && !co_await may_touch(*entry)) {
    ctl::Control refused = foreign_cancel(req.job_id, owner_name(*entry), peer_);
    co_return co_await reply(std::move(refused));
  }
  // A running job of the id is what a cancel means: it is decided on alone, whatever else waits
  // under the id.
  if (entry && entry->is_running()) {
    shared.jobs->stop_job(entry, proto::jobs::signal_number(req.signal), req.grace_ms);
    co_return true;
  }
  // A queued or parked job is its owner's as a started one is: the rule is decided on the
  // record itself, under its lock.
  if (shared.registry->queued_owner(req.job_id)) {
    std::shared_ptr<const core::roster::Book> book = co_await members_book(shared.files);
    const OwnerRule may_touch_record{peer_, *book};
    QueuedCancel cancelled = shared.registry->cancel(req.job_id, may_touch_record);
    if (cancelled.refused) {
      ctl::Control refused = foreign_cancel(req.job_id, owner_name(*cancelled.refused), peer_);
      co_return co_await reply(std::move(refused));
    }
    if (!cancelled.withdrawn.empty()) {
      // The connection that queued the job waits for its answer: told here unless it is this
      // one, which hears the reply below.
      co_await tell_withdrawn(req.job_id, cancelled.withdrawn, conn_);
      ctl::Control answer = cancelled_while_queued(req.job_id);
      co_return co_await reply(std::move(answer));
    }
  }
  // A submission of the id past its admission whose job is not in the table yet (its pool's
  // reservation, its tree checks, its spawn): the stop is kept for it, and it either never runs
  // the job or stops it as soon as it is in the table. Only the start then stops it: a second
  // stop would be taken for an impatient one.
  if (!entry) {
    std::shared_ptr<const core::roster::Book> book = co_await members_book(shared.files);
    const OwnerRule may_touch_start{peer_, *book};
    const StopAsked stop{proto::jobs::signal_number(req.signal), req.grace_ms};
    StartingCancel starting = shared.registry->cancel_starting(req.job_id, may_touch_start, stop);
    if (starting.refused) {
      ctl::Control refused = foreign_cancel(req.job_id, owner_name(*starting.refused), peer_);
      co_return co_await reply(std::move(refused));
    }
    if (starting.asked) co_return true;
  }
  // A job that started since the first look (on the reservation its owner's submission took
  // meanwhile) is decided as a started one; the stop goes to the entry decided on, never to
  // whatever the id names by the time it is sent.
  if (!entry) {
    entry = shared.jobs->get(req.job_id);
    if (entry && !co_await may_touch(*entry)) {
      ctl::Control refused = foreign_cancel(req.job_id, owner_name(*entry), peer_);
      co_return co_await reply(std::move(refused));
    }
  }
  if (entry) shared.jobs->stop_job(entry, proto::jobs::signal_number(req.signal), req.grace_ms);
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobList&) {
  ctl::JobListed listed;
  listed.jobs = ctx_.shared->jobs->list_rows();
  listed.queued = queued_rows(*ctx_.shared->registry);
  // A queued job that started between the two looks is in the table already and leaves the
  // line a moment later: it is told once, as the running job it is.
  std::erase_if(listed.queued, [&](const ctl::QueuedRow& q) {
    return std::any_of(listed.jobs.begin(), listed.jobs.end(),
                       [&](const auto& row) { return row.job_id == q.job_id; });
  });
  fit_job_list(listed);
  co_return co_await reply(std::move(listed));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobAttach& req) {
  // Attach: the job's lanes on this connection, its counters now, then its spools from the
  // client's offsets.
  auto& table = *ctx_.shared->jobs;
  auto entry = table.get(req.job_id);
  // Held before the reply: the janitor may have taken the job since the lookup (then it is
  // unknown now), and may not take it until the streams have queued its output.
  std::shared_ptr<jobs::JobEntry::OutputHold> hold;
  if (entry) hold = jobs::JobEntry::hold_output(entry);
  if (!hold) entry.reset();
  if (!entry) {
    // The id is repeated twice; one longer than any job id is cut so the answer fits a frame.
    const std::string id = core::text::clip_text(req.job_id, kListedTextBytes);
    const std::string shown = shown_text(req.job_id, kListedTextBytes);
    const std::optional<jobs::RestartVictim> victim = table.restart_victim(req.job_id);
    ctl::Error err;
    err.code = MachineCode::unknown_job;
    err.job_id = id;
    err.message = !victim ? fmt::format("unknown job {}", shown)
                  : victim->stopped
                      ? fmt::format("job {} was still running when the worker stopped ({}) - "
                                    "no verdict there; re-running is safe",
                                    shown, jobs::stop_cause_text(*victim->stopped))
                      : fmt::format("job {} died with a worker restart - no verdict there; "
                                    "re-running is safe",
                                    shown);
    // A victim is its owner's as a finished job is: another member hears whose it is.
    if (victim && victim->owner && !co_await may_touch(*victim->owner)) {
      err.code = MachineCode::admission_paused;
      err.message = belongs_to(req.job_id, owner_name(*victim->owner));
    }
    // A job waiting in the queue is its owner's too: another hears what a submission of the id
    // tells, and no more.
    if (!victim && ctx_.shared->registry->queued_owner(req.job_id)) {
      std::shared_ptr<const core::roster::Book> book = co_await members_book(ctx_.shared->files);
      const OwnerRule may_touch_record{peer_, *book};
      if (std::optional<JobOwner> owner =
              ctx_.shared->registry->refusing_owner(req.job_id, may_touch_record)) {
        Refusal refused = queued_for_another(req.job_id, *owner);
        err.code = refused.code;
        err.message = std::move(refused.reason);
      }
    }
    co_return co_await reply(std::move(err));
  }
  if (!co_await may_touch(*entry)) {
    ctl::Error err;
    err.code = MachineCode::admission_paused;
    err.job_id = req.job_id;
    err.message = belongs_to(req.job_id, owner_name(*entry));
    co_return co_await reply(std::move(err));
  }
  // Its own pair on this connection, else a free one; none free: refused, nothing stopped.
  const std::optional<LanePair> lanes = conn_.lanes_for(req.job_id, mux_);
  if (!lanes) {
    ctl::Error err;
    err.code = MachineCode::transient;
    err.job_id = req.job_id;
    err.message =
        no_free_lanes_text(req.job_id, LaneAsk::attach, conn_.pair_freeing_after_output(mux_));
    co_return co_await reply(std::move(err));
  }
  // The counters of the reply and the new streams' start hold only once nothing of the job's
  // earlier streams can trail the reply on its lanes.
  if (!co_await conn_.stop_and_drain(req.job_id, mux_)) co_return false;
  ctl::Control attached = job_attached_for(*entry, *lanes);
  if (!co_await reply(std::move(attached))) co_return false;
  auto ex = co_await asio::this_coro::executor;
  start_streams(ex, mux_, conn_, std::move(entry), std::move(hold), *lanes, req.from_seq_out,
                req.from_seq_err);
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::JobDetach& req) {
  // Another member's job is left as an unknown one would be: a detach would keep it past its
  // owner's orphan grace and record this client as its adopter.
  std::shared_ptr<jobs::JobEntry> entry = ctx_.shared->jobs->get(req.job_id);
  if (entry && co_await may_touch(*entry)) {
    entry->detached_by_request.store(true, std::memory_order_release);
    co_await record_audit(ctx_.audit, "adopt", peer_.client_id, req.job_id, "explicit JobDetach");
  }
  conn_.stop_streams(req.job_id);
  co_return true;
}

/// The answer to a workspace request this worker cannot serve, or whose pool name could build
/// a path outside the work directory.
asio::awaitable<bool> ControlHandlers::refuse_workspace(std::string repo,
                                                       workspace::WorkspaceRefusal refusal) {
  ctl::WorkspaceRefused refused;
  // The name is the client's own, repeated for it to match the answer; a long one is invalid
  // anyway and is cut so that the refusal fits one frame.
  refused.repo = core::text::needs_clip(repo, kListedTextBytes)
                     ? core::text::clip_text(repo, kListedTextBytes)
                     : std::move(repo);
  refused.code = refusal.code;
  refused.reason = std::move(refusal.reason);
  co_return co_await reply(std::move(refused));
}

/// The pool a request names, before any task is spawned: the one check of the name, refused when
/// it could leave the work directory, or when this worker has no manager.
tl::expected<workspace::PoolName, workspace::WorkspaceRefusal> ControlHandlers::workspace_gate(
    const std::string& repo) const {
  if (!ctx_.shared->workspaces) {
    return tl::unexpected(
        workspace::internal_refusal("workspaces are not available in this build"));
  }
  auto pool = workspace::PoolName::parse(repo);
  if (!pool) return pool;
  if (auto held = ctx_.shared->workspaces->work_folder(); !held) return tl::unexpected(held.error());
  return pool;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::WorkspaceInit& req) {
  auto pool = workspace_gate(req.repo);
  if (!pool) co_return co_await refuse_workspace(std::move(req.repo), std::move(pool.error()));
  std::shared_ptr<workspace::WorkspaceManager> manager = ctx_.shared->workspaces;
  // Only a pair as the daemon made it is answered at once; a link in the place of either (a
  // mirror outside the home, say) is the init task's to rebuild, never a path handed out.
  if (workspace::pool_folders_ready(*manager, pool->str())) {
    // No lease: a pool that a running job holds is answered at once.
    ctl::WorkspaceReady ready;
    ready.repo = pool->str();
    ready.bare_path = manager->mirror_path(pool->str()).string();
    co_return co_await reply(std::move(ready));
  }
  auto ex = co_await asio::this_coro::executor;
  MuxHandle mux = mux_;
  TaskLine line{peer_.requester_key(), conn_.gone};
  TasksInFlight::Ticket ticket = ctx_.shared->workspace_tasks->enter();
  asio::co_spawn(ex,
                 workspace_init_task(std::move(*pool), std::move(manager), std::move(mux),
                                     std::move(line), std::move(ticket)),
                 core::telemetry::log_panics());
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::WorkspaceApply& req) {
  auto pool = workspace_gate(req.repo);
  if (!pool) co_return co_await refuse_workspace(std::move(req.repo), std::move(pool.error()));
  // A pool never made has no bare repository, so nothing can have been pushed for it: the sync
  // would make the pool only to fail at the commit it cannot find. Nothing is made.
  std::error_code mirror_ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(
          ctx_.shared->workspaces->mirror_path(pool->str()), mirror_ec))) {
    co_return co_await refuse_workspace(std::move(req.repo),
                                        workspace::internal_refusal(
                                            pool_not_initialized_text(pool->str())));
  }
  const std::uint64_t now = now_ms();
  const std::uint64_t skew = now > req.client_ts_ms ? now - req.client_ts_ms : req.client_ts_ms - now;
  const std::string detail =
      fmt::format("repo={} head={} tree={} env_render={}", req.repo, req.head_oid.substr(0, 12),
                  req.tree_oid.substr(0, 12), req.env_render ? "true" : "false");
  co_await record_audit(ctx_.audit, "workspace-apply", peer_.client_id, "-", detail);
  std::optional<std::string> login_path;
  if (ctx_.shared->census) {
    if (std::optional<host::Census> census = ctx_.shared->census->get()) {
      if (census->login_env) login_path = host::env_get(*census->login_env, "PATH");
    }
  }
  workspace::ApplyRequest request =
      workspace::ApplyRequest::from_message(std::move(*pool), std::move(req), skew,
                                            std::move(login_path));
  std::shared_ptr<workspace::WorkspaceManager> manager = ctx_.shared->workspaces;
  auto ex = co_await asio::this_coro::executor;
  MuxHandle mux = mux_;
  TaskLine line{peer_.requester_key(), conn_.gone};
  TasksInFlight::Ticket ticket = ctx_.shared->workspace_tasks->enter();
  asio::co_spawn(ex,
                 workspace_apply_task(std::move(request), std::move(manager), std::move(mux),
                                     std::move(line), std::move(ticket)),
                 core::telemetry::log_panics());
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::WorkspaceCapture& req) {
  auto pool = workspace_gate(req.repo);
  if (!pool) co_return co_await refuse_workspace(std::move(req.repo), std::move(pool.error()));
  std::shared_ptr<workspace::WorkspaceManager> manager = ctx_.shared->workspaces;
  auto ex = co_await asio::this_coro::executor;
  MuxHandle mux = mux_;
  TaskLine line{peer_.requester_key(), conn_.gone};
  TasksInFlight::Ticket ticket = ctx_.shared->workspace_tasks->enter();
  asio::co_spawn(ex,
                 workspace_capture_task(std::move(*pool), std::move(manager), std::move(mux),
                                     std::move(line), std::move(ticket)),
                 core::telemetry::log_panics());
  co_return true;
}

bool ControlHandlers::owns_air(const std::string& air_id) const {
  return peer_.air_id && *peer_.air_id == air_id;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::FabricOffer& req) {
  ctl::FabricRefused refused;
  refused.code = MachineCode::fabric_refused;
  if (!ctx_.shared->fabric_enabled || !ctx_.shared->fabric) {
    refused.reason = "fabric disabled on this worker (config [fabric] enabled=false)";
    co_return co_await reply(std::move(refused));
  }
  // Ports and probes belong to the client that offered them: an offer under another client's
  // air id would re-point that client's slots.
  if (!owns_air(req.air_id)) {
    refused.reason = fmt::format(
        "fabric offer for air id '{}' on a connection that said hello as {} - a client offers "
        "only its own services",
        core::text::clip_text(req.air_id, kMaxPeerNameBytes),
        peer_.air_id ? fmt::format("'{}'", *peer_.air_id) : std::string("no air id"));
    MV_WARN(kTarget, "fabric offer for a foreign air id refused",
            {{"client", peer_.client_id},
             {"air_id", core::text::clip_text(req.air_id, kMaxPeerNameBytes)}});
    co_return co_await reply(std::move(refused));
  }
  co_await record_audit(ctx_.audit, "fabric-offer", peer_.client_id, req.air_id, "");
  // The assignment reads, syncs and renames fabric.json: on the blocking pool.
  FabricAssignCall call{ctx_.shared->fabric, req.air_id, std::move(req.services)};
  auto bound = co_await core::sync::run_blocking(std::move(call));
  if (!bound) {
    refused.reason = std::move(bound.error());
    co_return co_await reply(std::move(refused));
  }
  ctl::FabricAssigned assigned;
  assigned.air_id = req.air_id;
  assigned.bindings = std::move(*bound);
  assigned.band = ctx_.shared->fabric->band();
  co_return co_await reply(std::move(assigned));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::FabricUp& req) {
  if (!ctx_.shared->fabric) co_return true;
  if (!owns_air(req.air_id)) {
    MV_WARN(kTarget, "fabric_up for a foreign air id dropped",
            {{"client", peer_.client_id},
             {"air_id", core::text::clip_text(req.air_id, kMaxPeerNameBytes)}});
    co_return true;
  }
  ctx_.shared->fabric->mark_forwarded(req.air_id, req.names);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, fabric_up_task(ctx_.shared->fabric, mux_), core::telemetry::log_panics());
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::FabricStatus&) {
  // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
  ctl::FabricState state;
  if (ctx_.shared->fabric) {
    fabric::ProbePass pass;
    pass.force = true;
    co_await fabric::probe_with_timeout(ctx_.shared->fabric, std::move(pass));
    state.entries = ctx_.shared->fabric->entries();
  }
  co_return co_await reply(std::move(state));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::FabricRelease& req) {
  if (!ctx_.shared->fabric) co_return true;
  if (!owns_air(req.air_id)) {
    MV_WARN(kTarget, "fabric_release for a foreign air id dropped",
            {{"client", peer_.client_id},
             {"air_id", core::text::clip_text(req.air_id, kMaxPeerNameBytes)}});
    co_return true;
  }
  FabricReleaseCall call{ctx_.shared->fabric, req.air_id, std::move(req.names)};
  co_await core::sync::run_blocking(std::move(call));
  co_return true;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::RosterQuery&) {
  std::shared_ptr<const core::roster::Book> book = co_await members_book(ctx_.shared->files);
  ctl::Roster roster;
  roster.members = book->members();
  // Members left out from the end, should the book's air ids outgrow one frame.
  const std::size_t all = roster.members.size();
  const std::size_t left_out = fewest_left_out(all, [&](std::size_t drop) {
    ctl::Roster kept;
    kept.members.assign(roster.members.begin(),
                        roster.members.begin() + static_cast<std::ptrdiff_t>(all - drop));
    return fits_one_frame(ctl::Control(std::move(kept)));
  });
  if (left_out > 0) {
    roster.members.resize(all - left_out);
    MV_WARN(kTarget, "roster cut to fit one frame", {{"members_left_out", std::uint64_t{left_out}}});
  }
  co_return co_await reply(std::move(roster));
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::Gate& gate) {
  MV_WARN(kTarget, "a gate preface after the handshake - connection refused",
          {{"client", peer_.client_id},
           {"claimed", gate.member ? fmt::format("\"{}\"", core::text::clip_text(
                                                               *gate.member, kMaxPeerNameBytes))
                                   : std::string("none")}});
  co_return false;
}

asio::awaitable<bool> ControlHandlers::operator()(ctl::StatusQuery&) {
  // What the status loop would write at this moment: a verb at the machine needs no wait for
  // its next tick to tell a job that started a second ago.
  ctl::Status status;
  status.snapshot = snapshot_json(build_snapshot(*ctx_.shared));
  co_return co_await reply(std::move(status));
}

asio::awaitable<bool> dispatch_control(ctl::Control message, const MuxHandle& mux,
                                       DispatchContext& ctx, const Peer& peer, ConnJobs& conn) {
  // The message lives in this frame while its handler runs.
  ControlHandlers handlers(mux, ctx, peer, conn);
  asio::awaitable<bool> handled = std::visit(handlers, message);
  co_return co_await std::move(handled);
}

}  // namespace merovane::agent::serve
