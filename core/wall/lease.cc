/*
 * Decides which client holds the ceremony lease, words the outcome and keeps the lease as one
 * small JSON file. Claims and verdicts depend only on the lease and the time passed in, so a claim
 * and its verdict should be given the same `now`. The functions that read, write and remove the
 * file take no lock here; ceremony_lock_path merely names one. A caller that reads, claims and
 * writes back must therefore keep other claimants out for the whole sequence.
 */
#include "core/wall/lease.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/paths.h"
#include "core/fs/untrusted_read.h"
#include "core/text/escape.h"
#include "core/sys/error.h"
#include "proto/json/value.h"
#include "proto/json_writer.h"

namespace merovane::core::wall {
namespace {

// Plain unsigned subtraction would wrap to a huge number when the clock has gone back or a lease
// has lapsed; the verdicts show 0 instead.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

/// One lease record: a few hundred bytes.
constexpr std::size_t kMaxLeaseBytes = std::size_t{64} << 10;

}  // namespace

std::uint64_t lease_expiry(const Lease& lease) {
  // Comparing with `max - refreshed` keeps the test itself from overflowing. A file with a huge
  // ttl_secs then expires at the maximum instead of wrapping round to a time long past.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return lease.ttl_secs > max - lease.refreshed ? max : lease.refreshed + lease.ttl_secs;
}

// The expiry second itself is outside: refreshed at 1000 with a ttl of 180, a lease is in force at
// 1179 and lapsed at 1180.
bool lease_in_force(const Lease& lease, std::uint64_t now) { return now < lease_expiry(lease); }

std::string holder_text(const Lease& lease) {
  // The verb refuses such names, but a lease written before it did (or by hand) is read as it is.
  return fmt::format("{}@{}", text::escape_controls(lease.principal),
                     text::escape_controls(lease.host));
}

Lease new_lease(std::string_view principal, std::string_view host, std::uint64_t now) {
  return Lease{std::string(principal), std::string(host), now, now, kLeaseTtlSecs};
}

Claim claim_ceremony_lease(const std::optional<Lease>& current, std::string_view principal,
                           std::string_view host, std::uint64_t now) {
  Claim claim;
  if (!current) {
    claim.kind = ClaimKind::Taken;
    claim.lease = new_lease(principal, host, now);
  } else if (current->principal == principal) {
    // The principal is compared before the expiry, so a client is never held up by its own lease.
    // `start` and `ttl_secs` come over from the old lease, so "since" keeps counting from the
    // first take.
    claim.kind = ClaimKind::Refreshed;
    claim.lease = *current;
    claim.lease.host = std::string(host);
    claim.lease.refreshed = now;
  } else if (lease_in_force(*current, now)) {
    // The result carries the holder's lease, not one for the claimant, so that the verdict can
    // name who is in the way.
    claim.kind = ClaimKind::Held;
    claim.lease = *current;
  } else {
    claim.kind = ClaimKind::TookOver;
    claim.lease = new_lease(principal, host, now);
    // The new lease has overwritten holder and times, so the verdict's "from" and "expired" can
    // come only from this copy.
    claim.previous = current;
  }
  return claim;
}

std::optional<Lease> lease_held_by_other(const std::optional<Lease>& lease,
                                         std::string_view principal) {
  // The expiry plays no part: another principal's lapsed lease is returned too.
  if (lease && lease->principal != principal) return lease;
  return std::nullopt;
}

// With start 1000, refreshed 1100, ttl 180 and now 1150 this gives since=150 and left=130.
std::string held_verdict(const Lease& lease, std::uint64_t now) {
  return fmt::format("verdict=held by={} since={} left={}", holder_text(lease),
                     sub0(now, lease.start), sub0(lease_expiry(lease), now));
}

std::string format_lease_verdict(const Claim& claim, std::uint64_t now) {
  switch (claim.kind) {
    case ClaimKind::Taken:
      return fmt::format("verdict=taken holder={} ttl={}", holder_text(claim.lease),
                         claim.lease.ttl_secs);
    case ClaimKind::Refreshed:
      return fmt::format("verdict=refreshed holder={} left={}", holder_text(claim.lease),
                         sub0(lease_expiry(claim.lease), now));
    case ClaimKind::TookOver: {
      // Falling back to the claim's own lease avoids reading an empty optional when a Claim was
      // put together without `previous`; claim_ceremony_lease sets it for this kind.
      const Lease& old = claim.previous ? *claim.previous : claim.lease;
      return fmt::format("verdict=took-over from={} expired={}", holder_text(old),
                         sub0(now, lease_expiry(old)));
    }
    case ClaimKind::Held:
      return held_verdict(claim.lease, now);
  }
  return {};
}



std::string lease_json(const Lease& lease) {
  std::string out = "{\n  \"principal\": ";
  proto::append_json_string(out, lease.principal);
  out += ",\n  \"host\": ";
  proto::append_json_string(out, lease.host);
  // The doubled brace at the end is fmt's way of writing a single one.
  out += fmt::format(",\n  \"start\": {},\n  \"refreshed\": {},\n  \"ttl_secs\": {}\n}}",
                     lease.start, lease.refreshed, lease.ttl_secs);
  return out;
}

std::optional<Lease> parse_lease(std::string_view text) {
  auto value = proto::json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  Lease lease;
  bool seen[5] = {};
  constexpr std::string_view kKeys[5] = {"principal", "host", "start", "refreshed", "ttl_secs"};
  for (const auto& m : value->members) {
    for (int k = 0; k < 5; ++k) {
      if (m.key != kKeys[k]) continue;
      // A repeated key makes the text no lease at all, so neither value silently wins.
      if (seen[k]) return std::nullopt;
      seen[k] = true;
      using Kind = proto::json::Value::Kind;
      if (k < 2) {
        if (m.value.kind != Kind::kString) return std::nullopt;
        (k == 0 ? lease.principal : lease.host) = m.value.text;
      } else {
        if (m.value.kind != Kind::kUnsigned) return std::nullopt;
        // Index k - 2 relies on the numbers following the two strings in `kKeys`, in this same
        // order.
        std::uint64_t* slot[] = {&lease.start, &lease.refreshed, &lease.ttl_secs};
        *slot[k - 2] = m.value.unsigned_number;
      }
    }
  }
  // Stops before index 4, so `ttl_secs` must stay last in `kKeys` to remain the optional one.
  for (int k = 0; k < 4; ++k) {
    if (!seen[k]) return std::nullopt;
  }
  return lease;
}

std::filesystem::path ceremony_lease_path(const paths::Paths& paths) {
  return paths.run / "ceremony.lease";
}

std::filesystem::path ceremony_lock_path(const paths::Paths& paths) {
  return paths.run / "ceremony.lease.lock";
}

std::optional<Lease> read_ceremony_lease(const paths::Paths& paths) {
  auto text = fs::read_home_file(ceremony_lease_path(paths),
                                 fs::HomeFileKind{.max_bytes = kMaxLeaseBytes});
  // A file that cannot be read or parsed looks the same as no file, so a claim made on this result
  // comes out as Taken.
  if (!text) return std::nullopt;
  return parse_lease(*text);
}

tl::expected<void, std::string> write_ceremony_lease(const paths::Paths& paths,
                                                     const Lease& lease) {
  // The run directory has to exist before the lease can be written into it.
  if (auto ec = paths::make_home_dirs(paths.run)) return tl::unexpected(ec.message());
  const std::string text = lease_json(lease);
  fs::AtomicWriteOptions options;
  options.mode = paths::kHomeFileMode;
  options.honour_umask = true;
  if (auto written = fs::write_file_atomic(ceremony_lease_path(paths), text, options); !written) {
    return tl::unexpected(sys::errno_text(written.error().code));
  }
  return {};
}

tl::expected<void, std::string> remove_ceremony_lease(const paths::Paths& paths) {
  if (::unlink(ceremony_lease_path(paths).c_str()) != 0 && errno != ENOENT) {
    return tl::unexpected(sys::errno_text(errno));
  }
  return {};
}

std::optional<std::string> lease_principal_in_force(const paths::Paths& paths,
                                                    std::uint64_t now) {
  auto lease = read_ceremony_lease(paths);
  // A lapsed lease may stay on disk; it is the comparison with `now`, not removal of the file,
  // that ends its effect.
  if (!lease || !lease_in_force(*lease, now)) return std::nullopt;
  return lease->principal;
}

}  // namespace merovane::core::wall
