#pragma once
// How busy a worker is on behalf of one repository: sent per repository in every heartbeat, and
// shown per worker in the UI frames.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/msgpack/record.h"

namespace merovane::proto::repo {

struct RepoLoad {
  /// The repository, named as job and queue rows name it.
  std::string ident;
  /// Jobs that hold the repository now (the worker lets one hold it at a time).
  std::uint32_t running = 0;
  /// Jobs of the repository waiting in the worker's queue.
  std::uint32_t queued = 0;
  /// Unix milliseconds at which the holding job took the repository; 0 when none holds it.
  std::uint64_t since_ms = 0;

  static constexpr std::string_view kWhat = "struct RepoLoad";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("ident", &RepoLoad::ident), field("running", &RepoLoad::running),
                      field("queued", &RepoLoad::queued), field("since_ms", &RepoLoad::since_ms)};
  }
  bool operator==(const RepoLoad&) const = default;
};

}  // namespace merovane::proto::repo
