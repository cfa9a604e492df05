/*
 * Picks the protocol version two sides can share and reports which build is running. Both version
 * rules only compare the ends of two ranges and keep no state. The build identity comes from
 * macros, and each fallback applies just where the build defined none.
 */
#include "proto/version.h"

#include <algorithm>

#include <fmt/format.h>

#ifndef MEROVANE_VERSION
#define MEROVANE_VERSION "0.0.0"
#endif
#ifndef MEROVANE_GIT_COMMIT
#define MEROVANE_GIT_COMMIT "unknown"
#endif
#ifndef MEROVANE_BUILT_AT
#define MEROVANE_BUILT_AT "1970-01-01T00:00Z"
#endif
#ifndef MEROVANE_GIT_DIRTY
#define MEROVANE_GIT_DIRTY 0
#endif

namespace merovane::proto::version {

std::optional<std::uint32_t> negotiate(ProtoRange ours, ProtoRange peer) {
  std::uint32_t lo = std::max(ours.min, peer.min);
  std::uint32_t hi = std::min(ours.max, peer.max);
  // Ranges 1..3 and 2..5 give lo 2 and hi 3, so 3; ranges 1..1 and 2..3 give lo 2 and hi 1, so
  // none.
  if (lo <= hi) return hi;
  return std::nullopt;
}

tl::expected<std::uint32_t, std::string> accept_worker(ProtoRange coordinator, ProtoRange worker) {
  if (worker.max > coordinator.max) {
    return tl::unexpected(fmt::format(
        "worker speaks protocol {} > coordinator maximum {}. Update the COORDINATOR first "
        "(merovane self-update), then the workers.",
        worker.max, coordinator.max));
  }
  if (std::max(coordinator.min, worker.min) > worker.max) {
    return tl::unexpected(
        fmt::format("worker protocol {}..{} < coordinator minimum {}. Run: merovane update <worker>",
                    worker.min, worker.max, coordinator.min));
  }
  // The first check left worker.max at or below coordinator.max, so this is the same number
  // negotiate would pick.
  return worker.max;
}

std::string BuildId::text() const {
  return dirty ? fmt::format("{}+{}-dirty", semver, commit) : fmt::format("{}+{}", semver, commit);
}

BuildId this_build() {
  return BuildId{MEROVANE_VERSION, MEROVANE_GIT_COMMIT, MEROVANE_BUILT_AT, MEROVANE_GIT_DIRTY != 0};
}

}  // namespace merovane::proto::version
