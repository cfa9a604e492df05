#include "agent/serve/job_ownership.h"

#include <sys/utsname.h>

#include "agent/serve/admission.h"

namespace merovane::agent::serve {
namespace {

/// The host a client id names after its first "@"; none when it has no "@".
std::optional<std::string_view> client_host(std::string_view client_id) {
  auto at = client_id.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  return client_id.substr(at + 1);
}

}  // namespace

std::string owner_name(std::string_view client, const std::optional<std::string>& member) {
  using core::sync::Requester;
  return holder_text(member ? Requester::of_member(*member)
                            : Requester::of_client(std::string(client)));
}

std::string node_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

bool may_touch_job(std::string_view job_client, const std::optional<std::string>& job_air,
                   const std::optional<std::string>& job_member, const Peer& peer,
                   const std::optional<std::string>& member_of_job_air) {
  if (peer.gated) {
    // Behind the gate only the key line's member is known for sure: the hello's client id is a
    // claim, so a member touches its own jobs and the jobs of air ids booked to it, nothing else.
    if (!peer.member) return false;
    if (job_member) return *job_member == *peer.member;
    return member_of_job_air && *member_of_job_air == *peer.member;
  }
  // A member's job is that member's, whatever client id or air id it was sent under: the
  // owner's clients and other members reach it only through the owner's own verbs (stop-all).
  if (job_member) return peer.member && *job_member == *peer.member;
  if (job_air && peer.air_id) {
    if (*job_air == *peer.air_id) return true;
    return member_of_job_air && peer.member && *member_of_job_air == *peer.member;
  }
  // The client ids' hosts tell the owner's own clients apart; across the line between the owner
  // and a member they tell nothing, since a member names any host it likes.
  if (peer.member) return member_of_job_air && *member_of_job_air == *peer.member;
  auto job_host = client_host(job_client);
  auto peer_host = client_host(peer.client_id);
  if (job_host && peer_host) return *job_host == *peer_host;
  return true;
}

std::optional<std::string_view> stop_all_refusal(const Peer& peer, std::string_view node) {
  // The client id is the client's own claim; a member's restricted key must not stop every
  // job of the box by naming it.
  if (peer.gated) return "gate member";
  // Nor a connection whose air id the book gives to a member: the rule that keeps such a one
  // from the owner's jobs keeps it from all of them at once.
  if (!is_worker_owner(peer)) return "member's client";
  const std::optional<std::string_view> host = client_host(peer.client_id);
  if (!host || *host != node) return "not worker-local";
  return std::nullopt;
}

}  // namespace merovane::agent::serve
