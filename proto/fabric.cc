/*
 * Writes and reads a `FabricProbe` as a record tagged by "t", in MessagePack and JSON. Both
 * readers end in `read_probe`: JSON is first turned into a MessagePack value tree, so the field
 * rules and error texts are shared and only the accepted tag forms differ.
 */
#include "proto/fabric.h"

#include "proto/msgpack/fields.h"
#include "proto/msgpack/from_json.h"

namespace merovane::proto::fabric {

namespace {

constexpr msgpack::FieldSpec kHttpFields[] = {{"path"}};
constexpr msgpack::StructShape kHttpShape{"struct variant FabricProbe::Http", kHttpFields};
constexpr std::string_view kWhatTagged = "internally tagged enum FabricProbe";

// Splits off the tag, then reads what remains according to the kind. The result is built in a
// local, so `out` changes only on success.
msgpack::Status read_probe(const msgpack::Value& v, FabricProbe& out, msgpack::IndexWidths widths) {
  auto tagged = msgpack::split_tagged(v, kFabricProbeTags, kWhatTagged, widths);
  if (!tagged) return tl::unexpected(tagged.error());
  FabricProbe probe;
  // The cast relies on the tag table following the enum's order: "http" is entry 1 and
  // `Kind::http` is 1.
  probe.kind = static_cast<FabricProbe::Kind>(tagged->variant);
  if (probe.kind == FabricProbe::Kind::http) {
    auto read = [&](std::size_t, const msgpack::Value& path) { return msgpack::decode(path, probe.path); };
    auto st = tagged->positional ? msgpack::read_struct_seq(tagged->rest, kHttpShape, read)
                                 : msgpack::read_struct_map(tagged->rest, kHttpShape, read);
    if (!st) return st;
  } else if (tagged->positional && !tagged->rest.empty()) {
    // A kind without fields ignores extra map entries but no extra elements.
    return tl::unexpected(
        msgpack::invalid_length(tagged->rest.size(), msgpack::elements_in_sequence(0)));
  }
  out = std::move(probe);
  return {};
}

}  // namespace

void msgpack_write(msgpack::Writer& w, const FabricProbe& probe) {
  bool http = probe.kind == FabricProbe::Kind::http;
  // The count must match the pairs written below: "t" and "path" for `http`, "t" alone for the
  // other kinds.
  w.map_header(http ? 2 : 1);
  w.str("t");
  w.str(kFabricProbeTags[static_cast<std::size_t>(probe.kind)]);
  if (http) {
    w.str("path");
    w.str(probe.path);
  }
}

msgpack::Status msgpack_read(const msgpack::Value& v, FabricProbe& out) {
  return read_probe(v, out, msgpack::IndexWidths::narrow);
}

void json_write(JsonWriter& w, const FabricProbe& probe) {
  w.begin_object();
  w.key("t").value(kFabricProbeTags[static_cast<std::size_t>(probe.kind)]);
  if (probe.kind == FabricProbe::Kind::http) w.key("path").value(probe.path);
  w.end_object();
}

tl::expected<FabricProbe, std::string> probe_from_json(const json::Value& value) {
  msgpack::Value tree = msgpack::from_json(value);
  FabricProbe probe;
  // `IndexWidths::none` is what makes a string the only accepted tag here.
  if (auto st = read_probe(tree, probe, msgpack::IndexWidths::none); !st) {
    return tl::unexpected(std::move(st.error().text));
  }
  return probe;
}

}  // namespace merovane::proto::fabric
