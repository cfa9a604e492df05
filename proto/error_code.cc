/*
 * Maps machine codes to their wire names and back, for MessagePack and JSON. One table indexed by
 * the code's number serves both directions: the writers go through `name` and the readers through
 * `from_name`. The only failure a reader reports is a value that is not text.
 */
#include "proto/error_code.h"

#include "proto/msgpack/fields.h"
#include "proto/msgpack/from_json.h"

namespace merovane::proto::error {

// Position ties this table to the enum: entry k must name the code with value k, as `disk_full` is
// value 4 and entry 4. `unrecognised` must stay last, because `from_name` skips the last entry.
const std::array<std::string_view, kMachineCodeCount> kMachineCodeNames = {
    "proto_mismatch",     "oversize_frame",     "decode_error",      "cap_missing",
    "disk_full",          "tree_moved",         "worker_present",    "admission_paused",
    "clock_skew",         "payload_too_big",    "transient",         "internal",
    "tracked_secret",     "trust_mismatch",     "unknown_job",       "fabric_down",
    "fabric_refused",     "fabric_env_conflict", "datastore_missing", "datastore_drift",
    "env_mismatch",       "unsupported_repo_shape", "sync_integrity", "platform_mismatch",
    "sync_budget",        "pool_unhealthy",     "unreachable",       "human_stop",
    "bad_contract",       "cooling",            "background",        "output_incomplete",
    "unrecognised",
};

MachineCode from_name(std::string_view text) {
  // The catch-all is not a name a peer can choose: only codes 0 to 31 match.
  for (std::size_t k = 0; k + 1 < kMachineCodeCount; ++k) {
    if (kMachineCodeNames[k] == text) return static_cast<MachineCode>(k);
  }
  return MachineCode::unrecognised;
}

std::string_view name(MachineCode code) {
  // A number outside the enum gets the fallback text instead of an index past the table.
  auto index = static_cast<std::size_t>(code);
  return index < kMachineCodeCount ? kMachineCodeNames[index] : "unrecognised";
}

void msgpack_write(msgpack::Writer& w, MachineCode code) { w.str(name(code)); }

msgpack::Status msgpack_read(const msgpack::Value& v, MachineCode& out) {
  std::string_view text;
  // On failure `out` keeps its old value.
  if (auto st = msgpack::decode_text(v, text); !st) return st;
  out = from_name(text);
  return {};
}

void json_write(JsonWriter& w, MachineCode code) { w.value(name(code)); }

tl::expected<MachineCode, std::string> code_from_json(const json::Value& value) {
  if (value.kind != json::Value::Kind::kString) {
    return tl::unexpected(msgpack::invalid_type(msgpack::from_json(value), "a string").text);
  }
  return from_name(value.text);
}

}  // namespace merovane::proto::error
