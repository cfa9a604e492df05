#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/serve/conn_jobs.h"
#include "agent/serve/context.h"
#include "core/wire/mux.h"
#include "proto/control/control.h"

namespace merovane::agent::serve {

using core::wire::IncomingChannels;
using core::wire::MuxHandle;

/// Who is at the other end of a connection, after the handshake.
struct Peer {
  std::string client_id;
  std::optional<std::string> air_id;
  std::optional<std::string> member;
  /// The member was named by a gate preface: the connection runs a member's restricted key.
  bool gated = false;

  /// The name admission requests are recorded under: the air id, else the client id.
  std::string requester() const { return air_id ? *air_id : client_id; }
};


/// What a dispatcher call works with besides the message.
struct DispatchContext {
  std::shared_ptr<ServeShared> shared;
  AuditLog audit;  ///< this connection's copy: peer and air id set
};

/// Handles one control message of a connection; false closes the connection.
asio::awaitable<bool> dispatch_control(proto::control::Control message,
                                       const MuxHandle& mux, DispatchContext& ctx,
                                       const Peer& peer, ConnJobs& conn);

/// Queues a reply; false when the connection's writer is gone.
asio::awaitable<bool> send_reply(const MuxHandle& mux, proto::control::Control message);

/// The ownership rule: may this peer cancel or attach to a job recorded with these names?
/// `member_for_air` names the members-book member of an air id.
bool may_touch_job(std::string_view job_client, const std::optional<std::string>& job_air,
                   const std::optional<std::string>& job_member, const Peer& peer,
                   const std::optional<std::string>& member_of_job_air);

/// The queued rows of the job list, sorted by pool, then position.
std::vector<proto::control::QueuedRow> queued_rows(ConnectionRegistry& registry);

/// The machine's node name.
std::string node_name();

}  // namespace merovane::agent::serve
