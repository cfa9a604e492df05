#pragma once
// Reading rules shared by every record: values by type, field and variant identifiers, enumerations
// without data, and the struct helper that reads a record from its map or positional form.
//
// The struct helper is driven by a table of fields; it calls back with each field's index and
// value, so the caller keeps its own types:
//
//   constexpr msgpack::FieldSpec kFields[] = {
//       {"job_id"}, {"repo", msgpack::Presence::may_be_missing},
//       {"delivered", msgpack::Presence::may_end_sequence}};
//   Row row;                                     // defaults already in place
//   auto st = msgpack::read_struct(value, {"struct Row", kFields},
//       [&](std::size_t field, const msgpack::Value& v) -> msgpack::Status {
//         switch (field) { case 0: return msgpack::decode(v, row.job_id); ... }
//       });
//
// Records that declare a field list (proto/msgpack/record.h) get this for free through
// `msgpack::decode`; record.h also holds the readers of optional values, lists and pairs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/msgpack/value.h"

namespace merovane::proto::msgpack {

/// A non-owning reference to a callable, cheap to pass by value.
template <class Sig>
class FunctionRef;
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

/// How a field may be absent when a record is read.
enum class Presence : std::uint8_t {
  /// Map form: an absent key is "missing field `name`". Positional form: the element must be there.
  required,
  /// Map form: an absent key reads as none (optional) or the default. Positional form: the element
  /// must still be there.
  may_be_missing,
  /// As may_be_missing, and in the positional form the sequence may stop before this field; the
  /// field then keeps its default.
  may_end_sequence,
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::required;
};

/// A record's shape for the struct helper. `what` names the record in errors: "struct ProtoRange"
/// (wrong kind: "invalid type: map, expected struct ProtoRange"; short array: "invalid length 1,
/// expected struct ProtoRange with 2 elements"), or "struct variant Control::Ping" for a message.
struct StructShape {
  std::string_view what;
  std::span<const FieldSpec> fields;
};

using FieldReader = FunctionRef<Status(std::size_t field, const Value& value)>;

/// Reads a record from a map (named form) or an array (positional form); any other value is
/// "invalid type: {what}, expected {shape.what}". Calls `read_field` once per field present,
/// in the order met; fields not met keep whatever the caller put there (their defaults).
Status read_struct(const Value& value, const StructShape& shape, FieldReader read_field);
/// The map form over entries held flat (key, value, key, value...), for a message's remainder.
Status read_struct_map(std::span<const Value> flat_entries, const StructShape& shape,
                       FieldReader read_field);
/// The positional form over elements.
Status read_struct_seq(std::span<const Value> elements, const StructShape& shape,
                       FieldReader read_field);

/// "struct X with 2 elements", "... with 1 element".
std::string with_elements(std::string_view what, std::size_t n);

/// The field a map key picks: its index, or `names.size()` when it picks none. A str or bin equal
/// to a name picks it; an unsigned integer of 8 or 64 bits picks by position; any other key is
/// "invalid type: {what}, expected field identifier".
Result<std::size_t> field_identifier(const Value& key, std::span<const std::string_view> names);
Result<std::size_t> field_identifier(const Value& key, std::span<const FieldSpec> fields);

/// Which unsigned encodings name a variant by its index.
enum class IndexWidths : std::uint8_t {
  narrow,  // positive fixint, uint 8, uint 64 (records and enumerations)
  any,     // every unsigned width (the control message tag)
  none,    // no integer at all (JSON tags)
};

/// The variant a name or index picks: a str or bin equal to a name (else the unknown-variant
/// error), an unsigned integer below the count (else "invalid value: integer `n`, expected variant
/// index 0 <= i < N"); any other value is "invalid type: {what}, expected variant identifier".
Result<std::size_t> variant_identifier(const Value& value, std::span<const std::string_view> names,
                                       IndexWidths widths = IndexWidths::narrow);

/// An enumeration without data: its name as a str, or a map of one entry whose key names the
/// value (name or index) and whose value is nil or an empty map. Returns the value's index.
Result<std::size_t> read_unit_enum(const Value& value, std::span<const std::string_view> names);

/// An internally tagged value: a map holding the key "t" (str, or bin "t") anywhere among its
/// entries, or an array whose first element is the tag. The tag value picks the variant as
/// `variant_identifier` does, at once; the other entries (flat: key, value, ...) or elements are
/// kept in order for the variant's reader. A second "t" is "duplicate field `t`", none (an empty
/// map or array included) "missing field `t`", any other value "invalid type: {what}, expected
/// {what_tagged}" ("internally tagged enum FabricProbe").
struct Tagged {
  std::size_t variant = 0;
  bool positional = false;  // the rest are array elements, not map entries
  std::vector<Value> rest;
};
Result<Tagged> split_tagged(const Value& value, std::span<const std::string_view> tags,
                            std::string_view what_tagged, IndexWidths widths = IndexWidths::narrow);

// Values by type. Each leaves `out` alone on failure.
Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::uint8_t& out);
Status decode(const Value& v, std::uint16_t& out);
Status decode(const Value& v, std::uint32_t& out);
Status decode(const Value& v, std::uint64_t& out);
Status decode(const Value& v, std::int32_t& out);
Status decode(const Value& v, std::int64_t& out);
Status decode(const Value& v, double& out);
Status decode(const Value& v, std::string& out);
/// A text without copying: valid as long as the value's bytes are.
Status decode_text(const Value& v, std::string_view& out);

}  // namespace merovane::proto::msgpack
