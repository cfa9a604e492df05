#pragma once
// JSON values seen through the MessagePack record rules, so that a record with both forms has one
// reader. Object members become map entries (str keys, file order, repeats kept), arrays become
// arrays, numbers become integers or f64. A JSON number carries no encoding width (width 0), so no
// field-identifier or tag rule takes it as an index: a JSON tag must be a string.

#include "proto/json/value.h"
#include "proto/msgpack/value.h"

namespace merovane::proto::msgpack {

/// The value tree of `json`; its texts refer into `json`, which must outlive it.
Value from_json(const json::Value& json);

}  // namespace merovane::proto::msgpack
