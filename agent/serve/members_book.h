#pragma once
// The members book as connections use it: naming a connection's member, the ownership rule's
// step through the book, and the roster reply. The book is read again only when members.toml
// changed, so an edit by the `roster` verb reaches the next connection without a restart.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent/serve/job_ownership.h"
#include "agent/serve/peer.h"
#include "core/roster/roster.h"

namespace merovane::core::state {
struct HomeFiles;
}

namespace merovane::agent::serve {

/// The book as it is now in the home-files cache (null gives the empty book); a changed file is
/// read on the blocking pool.
asio::awaitable<std::shared_ptr<const core::roster::Book>> members_book(
    std::shared_ptr<core::state::HomeFiles> files);

/// The peer of a finished handshake. Without a preface the member is the book's member of the
/// air id. Behind a gate preface the member is the key line's, and the hello's air id is kept
/// only when the book lists it for that member: the rest of the hello is the client's own claim.
Peer peer_after_hello(std::string client_id, const std::optional<std::string>& air_id,
                      const std::optional<std::string>& gate_member, bool prefaced,
                      const core::roster::Book& book);

/// The book's member of a job's air id, for the ownership rule.
std::optional<std::string> member_of_air(const core::roster::Book& book,
                                         const std::optional<std::string>& air_id);

/// The ownership rule for the owner of a queued or parked record, with the book's member of its
/// air id: what the connection registry applies under the record's lock.
struct OwnerRule {
  const Peer& peer;
  const core::roster::Book& book;
  bool operator()(const JobOwner& owner) const {
    return may_touch_job(owner, peer, member_of_air(book, owner.air_id));
  }
};

}  // namespace merovane::agent::serve
