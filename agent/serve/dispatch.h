#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/serve/conn_jobs.h"
#include "agent/serve/context.h"
#include "agent/serve/peer.h"
#include "agent/workspace/pool_name.h"
#include "agent/workspace/refusal.h"
#include "core/wire/mux.h"
#include "proto/control/control.h"

namespace merovane::agent::jobs {
struct JobEntry;
}  // namespace merovane::agent::jobs

namespace merovane::agent::serve {

using core::wire::IncomingChannels;
using core::wire::MuxHandle;

/// What a dispatcher call works with besides the message.
struct DispatchContext {
  std::shared_ptr<ServeShared> shared;
  AuditLog audit;  ///< this connection's copy: peer and air id set
};

/// The handlers of one connection's control messages: one overload per message this worker
/// serves; every other message (those only a daemon sends, a late hello, job_stdin_eof) is
/// dropped. Each gives false when the connection is to close.
class ControlHandlers {
 public:
  ControlHandlers(const MuxHandle& mux, DispatchContext& ctx, const Peer& peer, ConnJobs& conn)
      : mux_(mux), ctx_(ctx), peer_(peer), conn_(conn) {}

  asio::awaitable<bool> operator()(proto::control::Ping& m);
  asio::awaitable<bool> operator()(proto::control::SetAdmission& m);
  asio::awaitable<bool> operator()(proto::control::JobSubmit& m);
  asio::awaitable<bool> operator()(proto::control::JobStopAll& m);
  asio::awaitable<bool> operator()(proto::control::JobResize& m);
  asio::awaitable<bool> operator()(proto::control::JobCancel& m);
  asio::awaitable<bool> operator()(proto::control::JobList& m);
  asio::awaitable<bool> operator()(proto::control::JobAttach& m);
  asio::awaitable<bool> operator()(proto::control::JobDetach& m);
  asio::awaitable<bool> operator()(proto::control::WorkspaceInit& m);
  asio::awaitable<bool> operator()(proto::control::WorkspaceApply& m);
  asio::awaitable<bool> operator()(proto::control::WorkspaceCapture& m);
  asio::awaitable<bool> operator()(proto::control::FabricOffer& m);
  asio::awaitable<bool> operator()(proto::control::FabricUp& m);
  asio::awaitable<bool> operator()(proto::control::FabricStatus& m);
  asio::awaitable<bool> operator()(proto::control::FabricRelease& m);
  asio::awaitable<bool> operator()(proto::control::RosterQuery& m);
  asio::awaitable<bool> operator()(proto::control::Gate& m);
  asio::awaitable<bool> operator()(proto::control::StatusQuery& m);
  /// Dropped without a reply.
  template <class Other>
  asio::awaitable<bool> operator()(Other&) {
    co_return true;
  }

 private:
  asio::awaitable<bool> reply(proto::control::Control message);
  asio::awaitable<bool> refuse_workspace(std::string repo, workspace::WorkspaceRefusal refusal);
  tl::expected<workspace::PoolName, workspace::WorkspaceRefusal> workspace_gate(
      const std::string& repo) const;
  /// True when `air_id` is the one this connection said hello with: a client acts only on its
  /// own fabric.
  bool owns_air(const std::string& air_id) const;
  /// The ownership rule for a started job and this connection's peer, with the members book.
  asio::awaitable<bool> may_touch(const jobs::JobEntry& entry);
  /// The same for a job known only by the names it was started for (a restart's victim).
  asio::awaitable<bool> may_touch(const jobs::JobNames& owner);

  const MuxHandle& mux_;
  DispatchContext& ctx_;
  const Peer& peer_;
  ConnJobs& conn_;
};

/// Handles one control message of a connection; false closes the connection.
asio::awaitable<bool> dispatch_control(proto::control::Control message,
                                       const MuxHandle& mux, DispatchContext& ctx,
                                       const Peer& peer, ConnJobs& conn);

/// Queues a reply; false when the connection's writer is gone.
asio::awaitable<bool> send_reply(const MuxHandle& mux, proto::control::Control message);

/// Tells the connections that queued the `withdrawn` records of `job_id` that their wait is over
/// ("cancelled while queued"), all but `conn`, whose own request is answered on its own.
asio::awaitable<void> tell_withdrawn(const std::string& job_id,
                                     const std::vector<QueuedCancel::Withdrawn>& withdrawn,
                                     const ConnJobs& conn);

}  // namespace merovane::agent::serve
