#pragma once
// Who may act on a job: the ownership rule that cancel, attach and a resubmission of a known id
// apply. A pure function of the names a job was recorded with and the names a connection proved
// or claimed.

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
