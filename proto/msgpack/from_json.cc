/*
 * Turns a parsed JSON tree into a msgpack value tree in one recursive pass, making one Value for
 * each JSON value and keeping array and member order.
 */
#include "proto/msgpack/from_json.h"

#include <cstdlib>
#include <string>

namespace merovane::proto::msgpack {

Value from_json(const json::Value& json) {
  Value out;
  switch (json.kind) {
    case json::Value::Kind::kNull:
      // A default Value is already nil.
      break;
    case json::Value::Kind::kBool:
      out = Value::of_bool(json.flag);
      break;
    case json::Value::Kind::kString:
      out = Value::of_str(json.text);
      break;
    case json::Value::Kind::kUnsigned:
      out = Value::of_uint(json.unsigned_number, 0);
      break;
    case json::Value::Kind::kNegative:
      out = Value::of_sint(json.negative_number, 0);
      break;
    case json::Value::Kind::kFloat:
      out.kind = Kind::f64;
      // The number's text is converted here, so "1.50" becomes the double 1.5 and the result does
      // not refer to that text.
      out.f = std::strtod(json.text.c_str(), nullptr);
      break;
    case json::Value::Kind::kArray:
      out.kind = Kind::array;
      out.length = static_cast<std::uint32_t>(json.items.size());
      out.items.reserve(json.items.size());
      for (const auto& item : json.items) out.items.push_back(from_json(item));
      break;
    case json::Value::Kind::kObject:
      out.kind = Kind::map;
      out.length = static_cast<std::uint32_t>(json.members.size());
      // Entries are held flat, key then value: {"a":1,"b":2} gives length 2 but four items.
      out.items.reserve(2 * json.members.size());
      for (const auto& member : json.members) {
        out.items.push_back(Value::of_str(member.key));
        out.items.push_back(from_json(member.value));
      }
      break;
  }
  return out;
}

}  // namespace merovane::proto::msgpack
