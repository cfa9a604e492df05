#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/members/members.h"
#include "agent/verbs/verb_lock.h"
#include "core/fs/file_lock.h"
#include "core/sys/unique_fd.h"
#include "core/text/escape.h"
#include "core/wall/lease.h"

namespace merovane::agent::members {

std::optional<std::string> verdict_field_problem(std::string_view what, std::string_view value) {
  // A member's host reaches the next member's verdict: a direction override or a C1 control in
  // it would turn or drive that terminal as surely as a line feed forges a field.
  const bool forging = value.find_first_of(" =") != std::string_view::npos;
  if (forging || !core::text::shows_as_is(value)) {
    return fmt::format(
        "the {} may not hold a blank, \"=\", a control or invisible format character, or bytes "
        "that are not UTF-8 - they would forge the verdict line",
        what);
  }
  return std::nullopt;
}

int ceremony_cmd(const core::paths::Paths& paths, const std::string& action,
                 const std::string& principal, const std::optional<std::string>& host) {
  auto problem = verdict_field_problem("principal", principal);
  if (!problem && host) problem = verdict_field_problem("host", *host);
  if (problem) {
    fmt::print(stderr, "merovaned ceremony: {}\n", *problem);
    return kExitUsage;
  }
  const std::uint64_t now = core::wall::now_secs();
  std::error_code ec;
  std::filesystem::create_directories(paths.run, ec);
  // Serialises every run on the machine: the read, the decision and the write of a lease. Two
  // runs without it could each find the lease free and both be told they hold it.
  auto lock = verbs::verb_lock(core::wall::ceremony_lock_path(paths));
  if (!lock) {
    fmt::print(stderr, "merovaned ceremony: {}\n", lock.error().text());
    return kExitSoftware;
  }
  const std::optional<core::wall::Lease> current = core::wall::read_ceremony_lease(paths);
  auto write_fail = [&](const std::string& why) {
    fmt::print(stderr, "merovaned ceremony: {}: {}\n",
               core::wall::ceremony_lease_path(paths).string(), why);
    return kExitSoftware;
  };

  if (action == "take") {
    const core::wall::Claim claim =
        core::wall::claim_ceremony_lease(current, principal, host.value_or("?"), now);
    if (claim.kind == core::wall::ClaimKind::Held) {
      fmt::print("{}\n", core::wall::held_verdict(claim.lease, now));
      return kExitTempFail;
    }
    if (auto w = core::wall::write_ceremony_lease(paths, claim.lease); !w) {
      return write_fail(w.error());
    }
    fmt::print("{}\n", core::wall::format_lease_verdict(claim, now));
    return kExitOk;
  }
  if (action == "refresh") {
    if (!current) {
      fmt::print(stderr, "merovaned ceremony: {} holds no claim on this machine\n", principal);
      return kExitSoftware;
    }
    if (auto other = core::wall::lease_held_by_other(current, principal)) {
      fmt::print("{}\n", core::wall::held_verdict(*other, now));
      return kExitTempFail;
    }
    core::wall::Claim claim;
    claim.kind = core::wall::ClaimKind::Refreshed;
    claim.lease = *current;
    claim.lease.refreshed = now;
    if (auto w = core::wall::write_ceremony_lease(paths, claim.lease); !w) {
      return write_fail(w.error());
    }
    fmt::print("{}\n", core::wall::format_lease_verdict(claim, now));
    return kExitOk;
  }
  // release
  if (auto other = core::wall::lease_held_by_other(current, principal)) {
    fmt::print("{}\n", core::wall::held_verdict(*other, now));
    return kExitTempFail;
  }
  if (auto r = core::wall::remove_ceremony_lease(paths); !r) return write_fail(r.error());
  fmt::print("verdict=released\n");
  return kExitOk;
}

}  // namespace merovane::agent::members
