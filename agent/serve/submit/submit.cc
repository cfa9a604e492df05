#include "agent/serve/submit/submit.h"
#include "agent/serve/log_target.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/serve/dispatch.h"
#include "agent/serve/job_exit_recorder.h"
#include "agent/serve/job_streams.h"
#include "agent/serve/members_book.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;

/// How many times a submission looks its id up again when the janitor took the run it found
/// before its output could be held.
constexpr int kSweptTries = 3;

/// The answer to a submission whose id's earlier output is still leaving for a slow reader.
Refusal earlier_output_refusal(const std::string& job_id) {
  const auto ms = drain_limit().count();
  const std::string bound = ms % 1000 == 0 ? fmt::format("{} s", ms / 1000)
                                           : fmt::format("{} ms", ms);
  return Refusal{MachineCode::transient,
                 fmt::format("job {}: earlier output still on its way to this connection (not "
                             "read within {}) - read it, then submit again",
                             shown_name(job_id), bound)};
}

/// job_accepted for a job on its lanes, then its streams from offset 0 unless this connection
/// streams this very run and still owes its job_exit. Sends nothing and sets `swept` when the
/// janitor took the run between its lookup and now: its output is gone, the id is free again.
asio::awaitable<bool> accept(const core::wire::MuxHandle& mux, ConnJobs& conn, LanePair lanes,
                             std::shared_ptr<jobs::JobEntry> entry,
                             std::vector<proto::jobs::Note> notes, bool started_here,
                             bool& swept) {
  // Held before the reply: a job_accepted is followed by every byte its job_exit counts.
  std::shared_ptr<jobs::JobEntry::OutputHold> hold = jobs::JobEntry::hold_output(entry);
  if (!hold) {
    swept = true;
    co_return true;
  }
  ctl::JobAccepted acc;
  acc.job_id = entry->job_id;
  acc.pid = entry->pid;
  acc.pgid = entry->pgid;
  acc.out_lane = lanes.first;
  acc.err_lane = lanes.second;
  acc.started_at_ms = entry->started_at_ms;
  acc.notes = std::move(notes);
  ctl::Control message = std::move(acc);
  // A job detached earlier on this connection, one that ran to its exit here, or an earlier run
  // under the same id streams again from 0: their old chunks must not trail the reply.
  const bool restream = !conn.streams(*entry);
  // The tail of a job_exit already sent arrives first: the client counts on every byte of it.
  // A client that reads it slowly keeps its connection and is told to come again once it has;
  // only a run this request started itself (drained before its start) cannot be taken back.
  if (restream && !co_await conn.stop_and_drain(entry->job_id, mux, EarlierTail::deliver)) {
    if (started_here) co_return false;
    ctl::Control later = rejection(entry->job_id, earlier_output_refusal(entry->job_id));
    co_return co_await send_reply(mux, std::move(later));
  }
  if (!co_await send_reply(mux, std::move(message))) co_return false;
  if (restream) {
    auto ex = co_await asio::this_coro::executor;
    start_streams(ex, mux, conn, std::move(entry), std::move(hold), lanes, 0, 0);
  }
  co_return true;
}

/// Withdraws the queued record of `job_id` whose cancel came while it was being queued, and
/// tells each connection that queued it, this one too: its job_queued is answered.
asio::awaitable<void> withdraw_cancelled(const QueueSources& queue, const std::string& job_id,
                                         const Peer& peer) {
  std::shared_ptr<const core::roster::Book> book = co_await members_book(queue.files);
  const OwnerRule may_touch{peer, *book};
  QueuedCancel cancelled = queue.registry->cancel(job_id, may_touch);
  for (const QueuedCancel::Withdrawn& gone : cancelled.withdrawn) {
    ctl::JobRejected told;
    told.job_id = job_id;
    told.code = MachineCode::admission_paused;
    told.reason = "cancelled while queued";
    ctl::Control message = std::move(told);
    (void)co_await gone.mux.send_control(std::move(message));
  }
}

}  // namespace

SubmitServices submit_services(const ServeShared& shared, const AuditLog& audit) {
  SubmitServices s;
  s.admission.jobs = shared.jobs;
  s.admission.files = shared.files;
  s.admission.presence = shared.presence;
  s.admission.gauges = shared.gauges;
  s.admission.registry = shared.registry;
  s.fabric = shared.fabric;
  s.prepare.paths = shared.paths;
  s.prepare.census = shared.census;
  s.prepare.requirement_check = shared.requirement_check;
  s.prepare.workspaces = shared.workspaces;
  s.prepare.registry = shared.registry;
  s.prepare.files = shared.files;
  s.prepare.audit = audit;
  s.queue.registry = shared.registry;
  s.queue.jobs = shared.jobs;
  s.queue.workspaces = shared.workspaces;
  s.queue.files = shared.files;
  s.queue.audit = audit;
  s.queue.park = shared.park;
  s.start.jobs = shared.jobs;
  s.start.audit = audit;
  s.start.registry = shared.registry;
  s.start.files = shared.files;
  s.submissions = shared.submissions;
  return s;
}

namespace {

/// The stages, top to bottom. `under_way` takes the submission's place among those a stopping
/// daemon waits for once it is past its admission.
asio::awaitable<bool> run_stages(ctl::JobSubmit req, SubmitServices services,
                                 const core::wire::MuxHandle& mux, const Peer& peer,
                                 ConnJobs& conn, TasksInFlight::Ticket& under_way, bool& swept) {
  // Admission: a known id is answered with its job; a new one passes every refusal or is told
  // the first.
  AdmissionSnapshot snap = co_await take_admission_snapshot(services.admission, req.job_id);
  std::optional<Refusal> refusal = admission_refusal(snap, req, peer);
  if (!refusal && services.submissions) {
    under_way = services.submissions->enter();
    // Counted before the look: a drain that began before it is seen here, one that begins after
    // it waits for this answer. A new job is refused before anything of it runs; a known one is
    // answered as always.
    jobs::JobTable& table = *services.admission.jobs;
    if (!snap.known && jobs::restarting_refusal(table)) {
      // In the table's order (a DEGRADED worker says so first).
      std::optional<jobs::StartRefusal> closed = jobs::flags_refusal(table);
      if (!closed) closed = jobs::restarting_refusal(table);
      refusal = Refusal{closed->code, std::move(closed->message)};
    }
  }
  // From here until its job is in the table, a cancel of the id is kept for this submission:
  // the waits below (an earlier run's tail, the fabric, the pool's checks) would otherwise lose
  // it.
  StartingNote starting;
  if (!refusal && !snap.known) {
    starting = StartingNote(services.start.registry, req.job_id, JobOwner::of(peer));
  }
  // The job's lanes are taken now, or the submission is refused before anything starts. This
  // connection serves one request at a time, so the pair stays the job's until its reply.
  LanePair lanes;
  if (!refusal) {
    if (std::optional<LanePair> taken = conn.lanes_for(req.job_id, mux)) {
      lanes = *taken;
    } else {
      // A job that runs already is not started by this request: it would have been attached.
      const LaneAsk ask = snap.known ? LaneAsk::attach : LaneAsk::submit;
      refusal = Refusal{MachineCode::transient,
                        no_free_lanes_text(req.job_id, ask, conn.pair_freeing_after_output(mux))};
    }
  }
  // A new run of an id this connection streamed before: the earlier run's output that is still
  // on its way arrives first, or this submission is told to come again before anything starts.
  if (!refusal && !snap.known &&
      !co_await conn.stop_and_drain(req.job_id, mux, EarlierTail::deliver)) {
    refusal = earlier_output_refusal(req.job_id);
  }
  if (!refusal && !snap.known && !req.fabric_requires.empty()) {
    std::optional<std::string> air = peer.air_id;
    std::vector<std::string> names = req.fabric_requires;
    refusal = co_await fabric_refusal(services.fabric, std::move(names), std::move(air));
  }
  if (!refusal && snap.known) {
    MV_DEBUG(kTarget, "idempotent resubmit (known id)", {{"job", req.job_id}});
    std::vector<proto::jobs::Note> no_notes;
    co_return co_await accept(mux, conn, lanes, std::move(snap.known), std::move(no_notes),
                              false, swept);
  }

  // Prepare: a pool job whose pool is busy is queued instead.
  Prepared prepared;
  std::shared_ptr<jobs::JobEntry> arrived;  // a job the id named since the admission
  if (!refusal) {
    services.prepare.gone = conn.gone;
    prepared = co_await prepare_stage(services.prepare, req, snap, peer);
    refusal = std::move(prepared.refusal);
    if (!refusal && prepared.queue_pool) {
      QueuedSubmission waiting;
      waiting.job_id = req.job_id;
      waiting.argv0 = req.argv.empty() ? std::string() : req.argv.front();
      waiting.pool = std::move(*prepared.queue_pool);
      QueueOutcome queued =
          co_await queue_stage(services.queue, std::move(waiting), mux, peer, conn);
      if (!queued.known) {
        // A cancel that came before the job was in the line was kept here: it withdraws it.
        if (starting.end() && services.queue.registry) {
          co_await withdraw_cancelled(services.queue, req.job_id, peer);
        }
        co_return queued.sent;
      }
      arrived = std::move(queued.known);
    }
  }

  // Start.
  if (!refusal && !arrived) {
    prepared.start.request_env = std::move(req.env);
    std::vector<QueuedCancel::Withdrawn> superseded;
    Started outcome = co_await start_stage(services.start, std::move(prepared.start), peer,
                                           superseded, starting);
    co_await tell_withdrawn(req.job_id, superseded, conn);
    if (!outcome) {
      refusal = std::move(outcome.error());
    } else if (!outcome->fresh) {
      arrived = std::move(outcome->entry);
    } else {
      auto ex = co_await asio::this_coro::executor;
      spawn_job_exit_recorder(ex, outcome->entry, services.start.audit, peer.client_id);
      co_return co_await accept(mux, conn, lanes, std::move(outcome->entry),
                                std::move(outcome->notes), true, swept);
    }
  }

  if (arrived) {
    // A cancel kept for this submission is one of the job the id names now.
    if (std::optional<StopAsked> asked = starting.end()) {
      services.start.jobs->stop_job(arrived, asked->signal, asked->grace_ms);
    }
    // The id entered the table meanwhile, from another submission: the same check as for a
    // known id.
    co_await know_job(services.admission, snap, std::move(arrived));
    refusal = admission_refusal(snap, req, peer);
    if (!refusal) {
      MV_DEBUG(kTarget, "idempotent resubmit", {{"job", req.job_id}});
      std::vector<proto::jobs::Note> no_notes;
      co_return co_await accept(mux, conn, lanes, std::move(snap.known), std::move(no_notes),
                                false, swept);
    }
  }

  // A reservation taken for the job goes back before the refusal does: the client's next
  // submission must find the pool free.
  prepared.start.lease.release();
  ctl::Control message = rejection(req.job_id, std::move(*refusal));
  co_return co_await send_reply(mux, std::move(message));
}

}  // namespace

asio::awaitable<bool> submit_job(ctl::JobSubmit req, SubmitServices services,
                                 const core::wire::MuxHandle& mux, const Peer& peer,
                                 ConnJobs& conn) {
  TasksInFlight::Ticket under_way;
  std::shared_ptr<jobs::JobTable> table = services.admission.jobs;
  bool sent = false;
  for (int tries = 1;; ++tries) {
    bool swept = false;
    ctl::JobSubmit this_try = req;
    sent = co_await run_stages(std::move(this_try), services, mux, peer, conn, under_way, swept);
    if (!swept) break;
    if (tries == kSweptTries) {
      ctl::Control message =
          rejection(req.job_id, Refusal{MachineCode::transient,
                                        fmt::format("job {} ended and was swept while this "
                                                    "submission looked at it - send it again",
                                                    shown_name(req.job_id))});
      sent = co_await send_reply(mux, std::move(message));
      break;
    }
  }
  // A stopping daemon ends once the count is empty: the answer must have left by then, not only
  // be queued. Only then: a connection that streams large outputs to a slow reader would
  // otherwise hold each of its submissions until the data ahead of the answer went out.
  if (sent && under_way && table && table->restarting.load(std::memory_order_seq_cst)) {
    co_await mux.control_barrier();
  }
  co_return sent;
}

}  // namespace merovane::agent::serve
