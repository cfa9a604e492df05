/*
 * Writes an Admission as its name and reads it back through an index, so name order must match
 * enumerator order.
 */
#include "proto/control/workspace_records.h"

#include <array>

namespace merovane::proto::control {

namespace {
constexpr std::array<std::string_view, 3> kAdmissionNames = {"open", "drain", "paused"};
}  // namespace

// The mode must be a declared enumerator, as its value indexes the table directly.
std::string_view admission_name(Admission mode) {
  return kAdmissionNames[static_cast<std::size_t>(mode)];
}

void msgpack_write(msgpack::Writer& w, Admission mode) { w.str(admission_name(mode)); }

msgpack::Status msgpack_read(const msgpack::Value& v, Admission& mode) {
  auto index = msgpack::read_unit_enum(v, kAdmissionNames);
  // On failure mode keeps its old value.
  if (!index) return tl::unexpected(index.error());
  mode = static_cast<Admission>(*index);
  return {};
}

}  // namespace merovane::proto::control
