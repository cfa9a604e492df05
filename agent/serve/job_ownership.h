#pragma once
// Which connection may act on a job it did not just submit: cancel it, attach to it, or be
// answered with it when it submits the same id again. A job's output and its stop belong to the
// client that started it, named as firmly as the connection allows: the gate's member, else the
// members book's member or the air id, else the host part of the client id.

#include <optional>
#include <string>
#include <string_view>

#include "agent/serve/peer.h"

namespace merovane::agent::serve {

/// The ownership rule: may this peer cancel or attach to a job recorded with these names?
/// `member_of_job_air` names the members-book member of the job's air id.
bool may_touch_job(std::string_view job_client, const std::optional<std::string>& job_air,
                   const std::optional<std::string>& job_member, const Peer& peer,
                   const std::optional<std::string>& member_of_job_air);

}  // namespace merovane::agent::serve
