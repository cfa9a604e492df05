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

asio::awaitable<bool> queue_stage(const QueueSources& sources, QueuedSubmission job,
                                  const core::wire::MuxHandle& mux, const Peer& peer,
                                  ConnJobs& conn) {
  ConnectionRegistry& registry = *sources.registry;
  const std::uint64_t token = next_queue_token();
  conn.queued.push_back(ConnJobs::Queued{job.job_id, token});
  co_await record_audit(sources.audit, "queued", peer.client_id, job.job_id, job.pool);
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
  }
  if (ahead_air) queued.ahead_member = member_of_air(*book, ahead_air);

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
  waiter.repo = std::move(job.pool);
  waiter.job_id = job.job_id;
  waiter.token = token;
  waiter.requester = peer.requester();
  waiter.air_id = peer.air_id;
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
  const OwnerRule may_touch{peer, *book};
  std::optional<JobOwner> owner = registry.put_waiting(job.job_id, std::move(record), may_touch);
  if (owner) {
    proto::control::Control message = rejection(job.job_id, queued_for_another(job.job_id, *owner));
    co_return co_await send_reply(mux, std::move(message));
  }
  proto::control::Control message = std::move(queued);
  // Unsent, the connection ends and its teardown withdraws the record.
  if (!co_await send_reply(mux, std::move(message))) co_return false;
  // Only now, so that job_dequeued never overtakes job_queued.
  asio::co_spawn(ex, queued_job_waiter(std::move(waiter)), core::telemetry::log_panics());
  co_return true;
}

}  // namespace merovane::agent::serve
