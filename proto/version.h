#pragma once
// Protocol ranges, their negotiation, and the build identity a program names itself by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "proto/msgpack/record.h"

namespace merovane::proto::version {

/// The protocol versions one side speaks, both ends included. Nothing requires min <= max: the
/// rules below take the numbers as they come.
struct ProtoRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;

  static constexpr std::string_view kWhat = "struct ProtoRange";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("min", &ProtoRange::min), field("max", &ProtoRange::max)};
  }
  bool operator==(const ProtoRange&) const = default;
};

/// The range this build speaks (the coordinator's and the daemon's alike).
inline constexpr ProtoRange kSpoken{1, 1};

/// The highest version both ranges hold, or none.
std::optional<std::uint32_t> negotiate(ProtoRange ours, ProtoRange peer);

/// The coordinator's rule for whether it can work with a worker at all: the accepted version, or
/// the words it shows when it cannot.
tl::expected<std::uint32_t, std::string> accept_worker(ProtoRange coordinator, ProtoRange worker);

/// The identity of one build of a program.
struct BuildId {
  std::string semver;    // "0.3.10"
  std::string commit;    // the source revision
  std::string built_at;  // UTC, to the minute: "2026-09-18T10:42Z"
  bool dirty = false;    // built from a tree with uncommitted changes

  static constexpr std::string_view kWhat = "struct BuildId";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("semver", &BuildId::semver), field("commit", &BuildId::commit),
                      field("built_at", &BuildId::built_at), field("dirty", &BuildId::dirty)};
  }
  bool operator==(const BuildId&) const = default;

  /// semver "+" commit, then "-dirty" for a dirty build; `built_at` does not show.
  std::string text() const;
};

/// The identity of this build, fixed when it was compiled.
BuildId this_build();

}  // namespace merovane::proto::version
