#pragma once
// Who may act on a job: the ownership rule that cancel, attach and a resubmission of a known id
// apply, and the worker-local rule of stop-all. Pure functions of the names a job was recorded
// with and the names a connection proved or claimed.

#include <optional>
#include <string>
#include <string_view>

#include "agent/serve/peer.h"

namespace merovane::agent::serve {

/// The names a job is owned by: recorded with a started job and with a queued or parked one.
struct JobOwner {
  std::string client;  ///< the client id of the connection that submitted it
  std::optional<std::string> air_id;
  std::optional<std::string> member;

  /// The names of a job `peer` submits.
  static JobOwner of(const Peer& peer) { return {peer.client_id, peer.air_id, peer.member}; }
};

/// The ownership rule: may this peer cancel or attach to a job recorded with these names?
/// `member_of_job_air` names the members-book member of the job's air id.
bool may_touch_job(std::string_view job_client, const std::optional<std::string>& job_air,
                   const std::optional<std::string>& job_member, const Peer& peer,
                   const std::optional<std::string>& member_of_job_air);

/// The same rule for a queued or parked job's owner.
inline bool may_touch_job(const JobOwner& owner, const Peer& peer,
                          const std::optional<std::string>& member_of_job_air) {
  return may_touch_job(owner.client, owner.air_id, owner.member, peer, member_of_job_air);
}

/// How a refusal names whose a job is: "member bob" for a member's job, whatever client id it
/// was sent under, else that client id (as the admission holders are named, "client " before one
/// that reads as a member). Not escaped: the refusal writes it out.
std::string owner_name(std::string_view client, const std::optional<std::string>& member);
/// The same for any record of a job's names (a job entry, its start record, a queued owner).
template <class Names>
std::string owner_name(const Names& names) {
  return owner_name(names.client, names.member);
}

/// Whether `peer` speaks for the worker's owner: a connection that is neither behind the gate nor
/// booked to a member. A job whose owner is lost (its start record unreadable) is left to it.
inline bool is_worker_owner(const Peer& peer) { return !peer.gated && !peer.member; }

/// Why this peer is not the owner at the machine named `node` (who alone may stop every job of
/// the box, and whose resume lifts every drain), as the audit line gives it: "gate member"
/// behind the gate, "member's client" for a connection booked to a member (is_worker_owner),
/// "not worker-local" when its client id names no host after its first "@" or another one; none
/// when it is.
std::optional<std::string_view> stop_all_refusal(const Peer& peer, std::string_view node);

/// The machine's node name.
std::string node_name();

}  // namespace merovane::agent::serve
