#include "agent/serve/submit/queue.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "agent/serve/dispatch.h"
#include "agent/serve/members_book.h"
#include "agent/serve/pool_queue.h"
#include "agent/workspace/claims.h"
#include "agent/serve/serve.h"
#include "agent/serve/submit/admission.h"
#include "core/log/log.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {
namespace {

/// The table's job of the id, looked at under the registry's locks. (A named callable: g++ 12
/// mishandles lambdas with captures made inside a coroutine.)
struct TableLook {
  const jobs::JobTable& table;
  const std::string& job_id;
  std::shared_ptr<jobs::JobEntry> operator()() const { return table.get(job_id); }
};

}  // namespace

asio::awaitable<QueueOutcome> queue_stage(const QueueSources& sources, QueuedSubmission job,
                                          const core::wire::MuxHandle& mux, const Peer& peer,
                                          ConnJobs& conn) {
  QueueOutcome outcome;
  ConnectionRegistry& registry = *sources.registry;
  const std::uint64_t token = next_queue_token();
  // The book names the members of air ids: of the job ahead, and of the owner of a record
  // another submission of the id may have queued since this one's admission.
  std::shared_ptr<const core::roster::Book> book = co_await members_book(sources.files);
  proto::control::JobQueued queued;
  queued.job_id = job.job_id;
  queued.position = registry.queue_position(job.pool);
  std::optional<std::string> ahead_air;
  if (std::optional<RunningEntry> ahead = registry.running_of(job.pool)) {
    const std::uint64_t now = now_ms();
    queued.ahead_job_id = ahead->job_id;
    queued.since_ms = now > ahead->since_ms ? now - ahead->since_ms : 0;
    ahead_air = ahead->air_id;
    queued.ahead_member = ahead->member;
  }
  if (!queued.ahead_member && ahead_air) queued.ahead_member = member_of_air(*book, ahead_air);

  WaitingEntry record;
  record.repo = job.pool;
  record.argv0 = std::move(job.argv0);
  record.client = peer.requester();
  record.queued_ms = now_ms();
  record.token = token;
  record.cancel = std::make_shared<CancelSender>();
  record.owner = JobOwner::of(peer);
  record.mux = mux;
  QueuedJob waiter;
  waiter.repo = job.pool;
  waiter.job_id = job.job_id;
  waiter.token = token;
  waiter.requester = peer.requester();
  waiter.air_id = peer.air_id;
  waiter.member = peer.member;
  waiter.manager = sources.workspaces;
  waiter.registry = sources.registry;
  waiter.mux = mux;
  waiter.cancel = record.cancel->receiver();
  waiter.park = sources.park;
  // The place in the pool's line is taken before the client hears job_queued: a job queued
  // after this one (on any connection) is served after it, however late this waiter starts.
  auto ex = co_await asio::this_coro::executor;
  waiter.slot_place = workspace::join_job_slot(*sources.workspaces, waiter.repo, ex);
  // The record goes in before job_queued goes out: a client that resubmits the id (on another
  // connection) once it read job_queued makes the newer record, never one this overwrites. The
  // record of an older submission of the id is replaced, which cancels its waiter; another
  // owner's record stays, and this submission is refused as its admission would refuse it now.
  // Under the id's start claim no start of the id lands between the table's look and the
  // record: a job of the id that runs or is known makes this a submission of that job, and a
  // start after the record finds it (start.h).
  const OwnerRule may_touch{peer, *book};
  PutWaiting decided;
  {
    std::string claim_id = job.job_id;
    jobs::JobTable::StartClaim claim = co_await sources.jobs->claim_start(std::move(claim_id));
    const TableLook known{*sources.jobs, job.job_id};
    decided = registry.put_waiting(job.job_id, std::move(record), may_touch, known);
  }
  if (decided.known) {
    outcome.known = std::move(decided.known);
    co_return outcome;
  }
  if (decided.refused) {
    Refusal refusal = queued_for_another(job.job_id, *decided.refused);
    co_await record_audit(sources.audit, "submit-refused", peer.client_id, job.job_id,
                          refusal.reason);
    proto::control::Control message = rejection(job.job_id, std::move(refusal));
    outcome.sent = co_await send_reply(mux, std::move(message));
    co_return outcome;
  }
  conn.queued.push_back(ConnJobs::Queued{job.job_id, token});
  co_await record_audit(sources.audit, "queued", peer.client_id, job.job_id, job.pool);
  proto::control::Control message = std::move(queued);
  // Unsent, the connection ends and its teardown withdraws the record.
  outcome.sent = co_await send_reply(mux, std::move(message));
  if (!outcome.sent) co_return outcome;
  // Only now, so that job_dequeued never overtakes job_queued.
  asio::co_spawn(ex, queued_job_waiter(std::move(waiter)), core::telemetry::log_panics());
  co_return outcome;
}

}  // namespace merovane::agent::serve
