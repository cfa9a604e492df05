#pragma once
// Machine-readable error codes: a closed list that travels by name, never by number. A name this
// build does not know reads as `unrecognised`, so a newer peer's codes never fail a message.

#include <array>
#include <cstdint>
#include <string_view>

#include "proto/json/value.h"
#include "proto/json_writer.h"
#include "proto/msgpack/value.h"
#include "proto/msgpack/writer.h"

namespace merovane::proto::error {

enum class MachineCode : std::uint8_t {
  proto_mismatch,
  oversize_frame,
  decode_error,
  cap_missing,
  disk_full,
  tree_moved,
  worker_present,
  admission_paused,
  clock_skew,
  payload_too_big,
  transient,
  internal,
  tracked_secret,
  trust_mismatch,
  unknown_job,
  fabric_down,
  fabric_refused,
  fabric_env_conflict,
  datastore_missing,
  datastore_drift,
  env_mismatch,
  unsupported_repo_shape,
  sync_integrity,
  platform_mismatch,
  sync_budget,
  pool_unhealthy,
  unreachable,
  human_stop,
  bad_contract,
  cooling,
  background,
  output_incomplete,
  unrecognised,
};

inline constexpr std::size_t kMachineCodeCount = 33;

/// The wire names, in code order.
extern const std::array<std::string_view, kMachineCodeCount> kMachineCodeNames;

/// The code whose name equals `name` byte for byte; anything else is `unrecognised`.
MachineCode from_name(std::string_view name);
std::string_view name(MachineCode code);

// Wire forms: the name as a str (MessagePack) or a JSON string. Reading takes any text and never
// fails on an unknown name; a value that is no text is "invalid type: ..., expected a string".
void msgpack_write(msgpack::Writer& w, MachineCode code);
msgpack::Status msgpack_read(const msgpack::Value& v, MachineCode& out);
void json_write(JsonWriter& w, MachineCode code);
/// A JSON string through `from_name`; any other JSON value is "invalid type: ..., expected a
/// string".
tl::expected<MachineCode, std::string> code_from_json(const json::Value& value);

}  // namespace merovane::proto::error
