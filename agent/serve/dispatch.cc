#include "agent/serve/dispatch.h"

#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/serve/admission.h"
#include "agent/serve/job_list.h"
#include "agent/serve/job_submit.h"
#include "agent/serve/limits.h"
#include "agent/serve/serve.h"
#include "agent/util/blocking.h"
#include "core/log/log.h"
#include "core/text/clip.h"


namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;
constexpr std::string_view kTarget = "merovaned::serve";

std::string_view signal_word(ctl::CancelSignal s) {
  switch (s) {
    case ctl::CancelSignal::interrupt: return "Int";
    case ctl::CancelSignal::term: return "Term";
    case ctl::CancelSignal::kill: return "Kill";
  }
  return "Term";
}

std::string_view first_at_suffix(std::string_view id, bool& has_at) {
  auto at = id.find('@');
  has_at = at != std::string_view::npos;
  return has_at ? id.substr(at + 1) : std::string_view();
}

asio::awaitable<bool> reply(const MuxHandle& mux, ctl::Control message) {
  return send_reply(mux, std::move(message));
}

/// Workspaces come with their own module; until then every request is refused in words.
asio::awaitable<bool> refuse_workspace(const MuxHandle& mux, std::string repo) {
  ctl::WorkspaceRefused refused;
  refused.repo = std::move(repo);
  refused.code = MachineCode::internal;
  refused.reason = "workspaces are not available in this build";
  co_return co_await reply(mux, std::move(refused));
}

}  // namespace

asio::awaitable<bool> send_reply(const MuxHandle& mux, ctl::Control message) {
  auto sent = co_await mux.send_control(std::move(message));
  co_return sent.has_value();
}

std::string node_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

bool may_touch_job(std::string_view job_client, const std::optional<std::string>& job_air,
                   const std::optional<std::string>& job_member, const Peer& peer,
                   const std::optional<std::string>& member_of_job_air) {
  if (job_member && peer.member) return *job_member == *peer.member;
  if (job_air && peer.air_id) {
    if (*job_air == *peer.air_id) return true;
    return member_of_job_air && peer.member && *member_of_job_air == *peer.member;
  }
  bool a = false, b = false;
  auto ha = first_at_suffix(job_client, a);
  auto hb = first_at_suffix(peer.client_id, b);
  if (a && b) return ha == hb;
  return true;
}

std::vector<ctl::QueuedRow> queued_rows(ConnectionRegistry& reg) {
  std::vector<ctl::QueuedRow> rows;
  const std::uint64_t now = now_ms();
  std::lock_guard running(reg.running_mu);
  std::lock_guard waiting(reg.waiting_mu);
  for (const auto& [job_id, e] : reg.waiting) {
    ctl::QueuedRow row;
    row.job_id = job_id;
    row.repo = e.repo;
    row.argv0 = e.argv0;
    row.client = e.client;
    std::uint64_t ahead = 0;
    for (const auto& [other_id, o] : reg.waiting) {
      if (other_id != job_id && o.repo == e.repo && o.queued_ms < e.queued_ms) ++ahead;
    }
    row.position = static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead + 1, UINT32_MAX));
    if (auto it = reg.running.find(e.repo); it != reg.running.end()) {
      row.ahead_job_id = it->second.job_id;
    }
    row.since_ms = now > e.queued_ms ? now - e.queued_ms : 0;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.repo != b.repo ? a.repo < b.repo : a.position < b.position;
  });
  return rows;
}

/// Attach: the job's lanes on this connection, its counters now, then its spools from the
/// client's offsets.
asio::awaitable<bool> attach_job(const ctl::JobAttach& req, const MuxHandle& mux,
                                 jobs::JobTable& table, const Peer& peer, ConnJobs& conn) {
  auto entry = table.get(req.job_id);
  if (!entry) {
    ctl::Error err;
    err.code = MachineCode::unknown_job;
    err.job_id = req.job_id;
    err.message = table.died_in_restart(req.job_id)
                      ? fmt::format("job {} died with a worker restart - no verdict there; "
                                    "re-running is safe",
                                    req.job_id)
                      : fmt::format("unknown job {}", req.job_id);
    co_return co_await reply(mux, std::move(err));
  }
  if (!may_touch_job(entry->client, entry->air_id, entry->member, peer, std::nullopt)) {
    ctl::Error err;
    err.code = MachineCode::admission_paused;
    err.job_id = req.job_id;
    err.message =
        fmt::format("job {} belongs to {} - attach to it from there", req.job_id,
                    core::text::clip_text(entry->client, kEchoedTextBytes));
    co_return co_await reply(mux, std::move(err));
  }
  // The counters of the reply and the new streams' start hold only once nothing of the job's
  // earlier streams can trail the reply on its lanes.
  if (!co_await conn.stop_and_drain(req.job_id, mux)) co_return false;
  LanePair lanes = conn.lanes_for(req.job_id);
  ctl::Control attached = job_attached_for(*entry, lanes);
  if (!co_await reply(mux, std::move(attached))) co_return false;
  auto ex = co_await asio::this_coro::executor;
  start_streams(ex, mux, conn, std::move(entry), lanes, req.from_seq_out, req.from_seq_err);
  co_return true;
}

asio::awaitable<bool> dispatch_control(ctl::Control message, const MuxHandle& mux,
                                       DispatchContext& ctx, const Peer& peer, ConnJobs& conn) {
  auto& shared = *ctx.shared;
  auto& table = *shared.jobs;

  if (auto* ping = std::get_if<ctl::Ping>(&message)) {
    ctl::Pong pong;
    pong.nonce = ping->nonce;
    pong.ts_ms = now_ms();
    co_return co_await reply(mux, std::move(pong));
  }
  if (auto* req = std::get_if<ctl::SetAdmission>(&message)) {
    // The reason is kept (state.json, the drain) and repeated in every heartbeat.
    if (auto too_long = oversize_refusal("the admission reason", req->reason, kMaxReasonBytes)) {
      ctl::Error err;
      err.code = MachineCode::payload_too_big;
      err.message = std::move(*too_long);
      co_return co_await reply(mux, std::move(err));
    }
    AdmissionMode mode = req->mode == ctl::Admission::drain    ? AdmissionMode::drain
                         : req->mode == ctl::Admission::paused ? AdmissionMode::paused
                                                               : AdmissionMode::open;
    SetAdmissionCall call{shared.jobs, shared.paths, ctx.audit, peer.client_id,
                          peer.requester(), mode, req->reason};
    AdmissionOutcome outcome = co_await util::run_blocking(std::move(call));
    if (outcome.refused) {
      ctl::Error err;
      err.code = MachineCode::admission_paused;
      err.message = *outcome.refused;
      co_return co_await reply(mux, std::move(err));
    }
    ctl::AdmissionChanged changed;
    changed.mode = req->mode;
    changed.reason = req->reason;
    changed.source = peer.client_id;
    co_return co_await reply(mux, std::move(changed));
  }
  if (auto* req = std::get_if<ctl::JobStopAll>(&message)) {
    const std::string node = node_name();
    bool has_at = false;
    auto host = first_at_suffix(peer.client_id, has_at);
    // The client id is the client's own claim; a member's restricted key must not stop every
    // job of the box by naming it.
    if (!has_at || host != node || peer.gated) {
      append_audit_line(ctx.audit, "stop-all-refused", peer.client_id, "-",
                        peer.gated ? "gate member" : "not worker-local");
      ctl::Error err;
      err.code = MachineCode::admission_paused;
      err.message = fmt::format(
          "stop-all is worker-local (this box is {}) - use `merovaned pause --now` AT the worker",
          node);
      co_return co_await reply(mux, std::move(err));
    }
    // The reason becomes each job's stop reason, kept in its exit record: bounded, and cut
    // rather than refused, since a stop must not fail over its wording.
    const std::string reason = core::text::clip_text(req->reason, kMaxReasonBytes);
    for (const auto& id : table.running_job_ids()) {
      append_audit_line(ctx.audit, "human-stop", peer.client_id, id, reason);
      table.stop_with_reason(id, reason);
    }
    co_return true;
  }
  if (auto* req = std::get_if<ctl::JobResize>(&message)) {
    table.resize_pty(req->job_id, req->size.cols, req->size.rows);
    co_return true;
  }
  if (auto* req = std::get_if<ctl::JobCancel>(&message)) {
    append_audit_line(ctx.audit, "cancel", peer.client_id, req->job_id, signal_word(req->signal));
    if (auto entry = table.get(req->job_id)) {
      if (!may_touch_job(entry->client, entry->air_id, entry->member, peer, std::nullopt)) {
        ctl::JobRejected rej;
        rej.job_id = req->job_id;
        rej.code = MachineCode::admission_paused;
        rej.reason = fmt::format(
            "job belongs to {} - cancel it from there, or `merovaned pause --now` at the worker",
            core::text::clip_text(entry->client, kEchoedTextBytes));
        co_return co_await reply(mux, std::move(rej));
      }
    }
    bool held = false;
    {
      std::lock_guard lock(shared.registry->waiting_mu);
      held = shared.registry->waiting.erase(req->job_id) > 0;
    }
    {
      std::lock_guard lock(shared.registry->parked_mu);
      held = shared.registry->parked.erase(req->job_id) > 0 || held;
    }
    if (held) {
      ctl::JobRejected rej;
      rej.job_id = req->job_id;
      rej.code = MachineCode::admission_paused;
      rej.reason = "cancelled while queued";
      co_return co_await reply(mux, std::move(rej));
    }
    table.stop_job(req->job_id, proto::jobs::signal_number(req->signal), req->grace_ms);
    co_return true;
  }
  if (std::holds_alternative<ctl::JobList>(message)) {
    ctl::JobListed listed;
    listed.jobs = table.list_rows();
    listed.queued = queued_rows(*shared.registry);
    fit_job_list(listed);
    co_return co_await reply(mux, std::move(listed));
  }
  if (auto* req = std::get_if<ctl::JobAttach>(&message)) {
    co_return co_await attach_job(*req, mux, table, peer, conn);
  }
  if (auto* req = std::get_if<ctl::JobDetach>(&message)) {
    if (auto entry = table.get(req->job_id)) {
      entry->detached_by_request.store(true, std::memory_order_release);
      append_audit_line(ctx.audit, "adopt", peer.client_id, req->job_id, "explicit JobDetach");
    }
    conn.stop_streams(req->job_id);
    co_return true;
  }
  if (auto* req = std::get_if<ctl::JobSubmit>(&message)) {
    co_return co_await submit_job(std::move(*req), mux, ctx, peer, conn);
  }
  if (auto* req = std::get_if<ctl::WorkspaceInit>(&message)) co_return co_await refuse_workspace(mux, req->repo);
  if (auto* req = std::get_if<ctl::WorkspaceApply>(&message)) co_return co_await refuse_workspace(mux, req->repo);
  if (auto* req = std::get_if<ctl::WorkspaceCapture>(&message)) co_return co_await refuse_workspace(mux, req->repo);
  if (std::holds_alternative<ctl::FabricOffer>(message)) {
    ctl::FabricRefused refused;
    refused.code = MachineCode::fabric_refused;
    refused.reason = shared.fabric_enabled ? "fabric is not available in this build"
                                           : "fabric disabled on this worker (config [fabric] enabled=false)";
    co_return co_await reply(mux, std::move(refused));
  }
  if (std::holds_alternative<ctl::FabricStatus>(message)) {
    // Named: g++ 12 destroys a braced temporary inside a co_await expression twice.
    ctl::FabricState state;
    co_return co_await reply(mux, std::move(state));
  }
  if (std::holds_alternative<ctl::RosterQuery>(message)) {
    // The members book comes with membership; an empty book lists nobody.
    ctl::Roster roster;
    co_return co_await reply(mux, std::move(roster));
  }
  if (std::holds_alternative<ctl::Gate>(message)) {
    const auto& gate = std::get<ctl::Gate>(message);
    MV_WARN(kTarget, "a gate preface after the handshake - connection refused",
            {{"client", peer.client_id},
             {"claimed", gate.member ? fmt::format("Some(\"{}\")", core::text::clip_text(
                                                                   *gate.member, kMaxPeerNameBytes))
                                     : std::string("None")}});
    co_return false;
  }
  // Messages only a daemon sends, a late hello, job_stdin_eof, fabric_up and fabric_release
  // without a fabric: dropped.
  co_return true;
}

}  // namespace merovane::agent::serve
