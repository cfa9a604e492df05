#pragma once
// Fabric records: the services a client offers a worker, how the worker probes each, and the
// state of each assignment on the worker.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "proto/json/value.h"
#include "proto/msgpack/record.h"

namespace merovane::proto::fabric {

enum class FabricLinkState : std::uint8_t { up, down, unknown };
inline constexpr std::array<std::string_view, 3> kFabricLinkStateNames = {"up", "down", "unknown"};
constexpr std::span<const std::string_view> enum_names(FabricLinkState) {
  return kFabricLinkStateNames;
}

/// How the worker checks that a service answers through its port. Written as a map whose key "t"
/// holds the kind ("tcp", "http", "postgres", "redis"), `Http` with "path" after it.
struct FabricProbe {
  enum class Kind : std::uint8_t { tcp, http, postgres, redis };
  Kind kind = Kind::tcp;
  /// The request path of an `http` probe; empty for the others.
  std::string path;

  static FabricProbe tcp() { return {Kind::tcp, {}}; }
  static FabricProbe http(std::string path) { return {Kind::http, std::move(path)}; }
  static FabricProbe postgres() { return {Kind::postgres, {}}; }
  static FabricProbe redis() { return {Kind::redis, {}}; }
  bool operator==(const FabricProbe&) const = default;
};
inline constexpr std::array<std::string_view, 4> kFabricProbeTags = {"tcp", "http", "postgres",
                                                                     "redis"};

void msgpack_write(msgpack::Writer& w, const FabricProbe& probe);
msgpack::Status msgpack_read(const msgpack::Value& v, FabricProbe& out);
void json_write(JsonWriter& w, const FabricProbe& probe);
/// The JSON form (a service declaration's "probe"): the same rules, but the tag must be a string.
tl::expected<FabricProbe, std::string> probe_from_json(const json::Value& value);

/// One offered service.
struct FabricService {
  std::string name;
  FabricProbe probe;
  /// The declaration's required flag, carried unchanged.
  bool required = false;

  static constexpr std::string_view kWhat = "struct FabricService";
  static constexpr auto fields() {
    using msgpack::field;
    return std::tuple{field("name", &FabricService::name), field("probe", &FabricService::probe),
                      field("required", &FabricService::required)};
  }
  bool operator==(const FabricService&) const = default;
};

/// One service as assigned on a worker.
struct FabricEntry {
  std::string name;
  /// The port on the worker's 127.0.0.1, from its fabric band.
  std::uint16_t port = 0;
  FabricLinkState state = FabricLinkState::unknown;
  /// Unix milliseconds of the last successful probe; 0 for none.
  std::uint64_t last_ok_ms = 0;
  /// How long that probe took, in microseconds; 0 for none.
  std::uint64_t rtt_us = 0;
  /// The last failed probe's text, until a probe succeeds.
  std::optional<std::string> reason;
  /// The air id of the client whose offer the assignment belongs to.
  std::string air;

  static constexpr std::string_view kWhat = "struct FabricEntry";
  static constexpr auto fields() {
    using msgpack::field;
    using msgpack::Presence;
    return std::tuple{field("name", &FabricEntry::name),
                      field("port", &FabricEntry::port),
                      field("state", &FabricEntry::state),
                      field("last_ok_ms", &FabricEntry::last_ok_ms, Presence::may_end_sequence),
                      field("rtt_us", &FabricEntry::rtt_us, Presence::may_end_sequence),
                      field("reason", &FabricEntry::reason, Presence::may_end_sequence),
                      field("air", &FabricEntry::air, Presence::may_end_sequence)};
  }
  bool operator==(const FabricEntry&) const = default;
};

}  // namespace merovane::proto::fabric
