#pragma once
// The ceremony lease `ceremony.lease` in the run directory: which client is replacing or
// repairing this machine's daemon, and until when. A convention between clients kept by the
// `ceremony` verb; the daemon neither reads nor honours it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/paths.h"
#include "core/state/clock.h"

namespace merovane::core::wall {

/// How long a lease lasts after its last refresh.
inline constexpr std::uint64_t kLeaseTtlSecs = 180;

struct Lease {
  std::string principal;
  std::string host;
  std::uint64_t start = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t ttl_secs = kLeaseTtlSecs;
  bool operator==(const Lease&) const = default;
};

/// `refreshed` + `ttl_secs`, saturating.
std::uint64_t lease_expiry(const Lease& lease);
/// In force while `now` is below the expiry.
bool lease_in_force(const Lease& lease, std::uint64_t now);
/// "principal@host".
std::string holder_text(const Lease& lease);

enum class ClaimKind { Taken, Refreshed, TookOver, Held };

struct Claim {
  ClaimKind kind = ClaimKind::Taken;
  /// The lease after the claim (Held: the lease in force, unchanged).
  Lease lease;
  /// TookOver: the lapsed lease.
  std::optional<Lease> previous;
};

Lease new_lease(std::string_view principal, std::string_view host, std::uint64_t now);
/// Taking: none gives Taken; the claimant's own lease, lapsed or not, Refreshed (host replaced);
/// another's Held while in force, else TookOver.
Claim claim_ceremony_lease(const std::optional<Lease>& current, std::string_view principal,
                           std::string_view host, std::uint64_t now);
/// The lease when it exists and another principal holds it.
std::optional<Lease> lease_held_by_other(const std::optional<Lease>& lease,
                                         std::string_view principal);

/// "verdict=held by={} since={} left={}".
std::string held_verdict(const Lease& lease, std::uint64_t now);
/// The verdict line of a claim's outcome.
std::string format_lease_verdict(const Claim& claim, std::uint64_t now);

/// Wall-clock whole Unix seconds; 0 before 1970.
inline std::uint64_t now_secs() { return state::now_ts(); }

/// The pretty JSON of a lease (two-blank indent, no final line feed).
std::string lease_json(const Lease& lease);
/// None for anything that is not a lease (a missing ttl_secs reads as 180).
std::optional<Lease> parse_lease(std::string_view text);

std::filesystem::path ceremony_lease_path(const paths::Paths& paths);
std::filesystem::path ceremony_lock_path(const paths::Paths& paths);
/// The lease on disk; none when missing, unreadable or malformed.
std::optional<Lease> read_ceremony_lease(const paths::Paths& paths);
/// Writes through "ceremony.lease.<pid>" and a rename; the error is the system's text.
tl::expected<void, std::string> write_ceremony_lease(const paths::Paths& paths,
                                                     const Lease& lease);
/// Removes the lease; a missing file counts as removed.
tl::expected<void, std::string> remove_ceremony_lease(const paths::Paths& paths);
/// The principal of the lease in force now, if any.
std::optional<std::string> lease_principal_in_force(const paths::Paths& paths,
                                                    std::uint64_t now);

}  // namespace merovane::core::wall
