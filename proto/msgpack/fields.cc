/*
 * Maps decoded MessagePack values onto struct fields, enum variants and plain C++ types, returning
 * an error on a mismatch. read_struct chooses by the value's kind between a map reader, which
 * finds fields by key, and a sequence reader, which goes by position; both pass the values to the
 * caller's read_field. split_tagged takes the tag off a tagged value and leaves the rest in the
 * flat layout those two readers accept. The first failure ends a read, so fields passed on before
 * it stay as read_field left them.
 */
#include "proto/msgpack/fields.h"

#include <bitset>
#include <limits>

#include <fmt/format.h>

namespace merovane::proto::msgpack {

namespace {

// Number of bits in read_struct_map's set of seen fields; both loops there stay below this index
// when they touch the set.
constexpr std::size_t kMaxFields = 64;

// Accepts either integer kind as long as the number fits T, and leaves out unchanged on failure. A
// number out of range is an invalid value, anything but an integer an invalid type: for u8, 300
// fails against hi = 255 and -1 against lo = 0.
template <class T>
Status decode_integer(const Value& v, T& out, std::string_view type_name) {
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (v.kind == Kind::uint) {
    if (v.u > hi) return tl::unexpected(invalid_value(describe(v), type_name));
    out = static_cast<T>(v.u);
    return {};
  }
  if (v.kind == Kind::sint) {
    // The sign is tested before the cast, because a negative number cast to unsigned would become
    // huge and fail against hi.
    if (v.i < lo || (v.i > 0 && static_cast<std::uint64_t>(v.i) > hi)) {
      return tl::unexpected(invalid_value(describe(v), type_name));
    }
    out = static_cast<T>(v.i);
    return {};
  }
  return tl::unexpected(invalid_type(v, type_name));
}

bool names_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

std::string with_elements(std::string_view what, std::size_t n) {
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

// A map key's field among `count` fields whose names `name_at` gives.
template <class NameAt>
Result<std::size_t> identify_field(const Value& key, std::size_t count, NameAt name_at) {
  switch (key.kind) {
    case Kind::str:
    case Kind::bin:
      for (std::size_t k = 0; k < count; ++k) {
        if (names_equal(key.bytes, name_at(k))) return k;
      }
      // count stands for a key that names no field. It is not an error here, which lets
      // read_struct_map skip such entries.
      return count;
    case Kind::uint:
      // An index counts only when it was stored with width 8 or 64; another width ends in the type
      // error below, however small the number is.
      if (key.width == 8 || key.width == 64) {
        return key.u < count ? static_cast<std::size_t>(key.u) : count;
      }
      break;
    default:
      break;
  }
  return tl::unexpected(invalid_type(key, "field identifier"));
}

Result<std::size_t> field_identifier(const Value& key, std::span<const std::string_view> names) {
  return identify_field(key, names.size(), [&](std::size_t k) { return names[k]; });
}

Result<std::size_t> field_identifier(const Value& key, std::span<const FieldSpec> fields) {
  return identify_field(key, fields.size(), [&](std::size_t k) { return fields[k].name; });
}

// Unlike field_identifier, an unknown name or an index past the end is an error here. With three
// names, index 2 gives the last variant and index 3 an invalid value; an integer whose width is
// not accepted is an invalid type instead.
Result<std::size_t> variant_identifier(const Value& value, std::span<const std::string_view> names,
                                       IndexWidths widths) {
  switch (value.kind) {
    case Kind::str:
    case Kind::bin:
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names_equal(value.bytes, names[k])) return k;
      }
      return tl::unexpected(unknown_variant(value.bytes, names));
    case Kind::uint: {
      bool accepted = widths == IndexWidths::any ||
                      (widths == IndexWidths::narrow && (value.width == 8 || value.width == 64));
      if (!accepted) break;
      if (value.u < names.size()) return static_cast<std::size_t>(value.u);
      return tl::unexpected(invalid_value(describe(value),
                                          fmt::format("variant index 0 <= i < {}", names.size())));
    }
    default:
      break;
  }
  return tl::unexpected(invalid_type(value, "variant identifier"));
}

// A variant without content comes either as its bare name or as a map with one entry, the variant
// as key and nil or an empty map as value. Bare integers and binary names are refused at the top
// level, though the key of the map goes through variant_identifier.
Result<std::size_t> read_unit_enum(const Value& value, std::span<const std::string_view> names) {
  if (value.kind == Kind::str) return variant_identifier(value, names);
  if (value.kind != Kind::map) return tl::unexpected(invalid_type(value, "string or map"));
  if (value.size() != 1) return tl::unexpected(invalid_value("map", "map with a single key"));
  auto index = variant_identifier(value.key(0), names);
  if (!index) return index;
  const Value& content = value.val(0);
  if (!content.is_nil() && !(content.kind == Kind::map && content.size() == 0)) {
    return tl::unexpected(invalid_type(content, "unit"));
  }
  return index;
}

// The tag is the first element of an array, or the entry with key "t" anywhere in a map. For an
// array, rest holds the elements after the tag and positional is set; for a map, rest holds the
// other entries as key, value, key, value.
Result<Tagged> split_tagged(const Value& value, std::span<const std::string_view> tags,
                            std::string_view what_tagged, IndexWidths widths) {
  Tagged out;
  if (value.kind == Kind::array) {
    if (value.items.empty()) return tl::unexpected(missing_field("t"));
    auto variant = variant_identifier(value.items[0], tags, widths);
    if (!variant) return tl::unexpected(variant.error());
    out.variant = *variant;
    out.positional = true;
    out.rest.assign(value.items.begin() + 1, value.items.end());
    return out;
  }
  if (value.kind != Kind::map) return tl::unexpected(invalid_type(value, what_tagged));
  bool found = false;
  for (std::size_t k = 0; k < value.size(); ++k) {
    const Value& key = value.key(k);
    if ((key.kind == Kind::str || key.kind == Kind::bin) && key.bytes == "t") {
      if (found) return tl::unexpected(duplicate_field("t"));
      found = true;
      auto variant = variant_identifier(value.val(k), tags, widths);
      if (!variant) return tl::unexpected(variant.error());
      out.variant = *variant;
      continue;
    }
    out.rest.push_back(key);
    out.rest.push_back(value.val(k));
  }
  // This can be decided only after the whole map was walked, since the tag need not come first.
  if (!found) return tl::unexpected(missing_field("t"));
  return out;
}

Status read_struct(const Value& value, const StructShape& shape, FieldReader read_field) {
  if (value.kind == Kind::map) return read_struct_map(value.items, shape, read_field);
  if (value.kind == Kind::array) return read_struct_seq(value.items, shape, read_field);
  return tl::unexpected(invalid_type(value, shape.what));
}

// flat_entries alternates keys and values, so entry k / 2 has its key at k and its value at k + 1.
// Fields are read in the order of the entries, not of the shape, and absent ones are looked for
// only after the last entry.
Status read_struct_map(std::span<const Value> flat_entries, const StructShape& shape,
                       FieldReader read_field) {
  const auto& fields = shape.fields;
  std::bitset<kMaxFields> seen;
  for (std::size_t k = 0; k + 1 < flat_entries.size(); k += 2) {
    auto index = field_identifier(flat_entries[k], fields);
    if (!index) return tl::unexpected(index.error());
    // Skips the value of an unknown key without looking at it, and keeps the index within the
    // bitset.
    if (*index >= fields.size() || *index >= kMaxFields) continue;
    // The first occurrence has already been passed to read_field when its repeat is refused.
    if (seen[*index]) return tl::unexpected(duplicate_field(fields[*index].name));
    seen[*index] = true;
    if (auto st = read_field(*index, flat_entries[k + 1]); !st) return st;
  }
  for (std::size_t k = 0; k < fields.size() && k < kMaxFields; ++k) {
    if (!seen[k] && fields[k].presence == Presence::required) {
      return tl::unexpected(missing_field(fields[k].name));
    }
  }
  return {};
}

// Element k belongs to field k. If only the last of three fields is may_end_sequence, two elements
// are enough and read_field is not called for the third; one element fails with length 1, as field
// 1 may not be left off.
Status read_struct_seq(std::span<const Value> elements, const StructShape& shape,
                       FieldReader read_field) {
  const auto& fields = shape.fields;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (k < elements.size()) {
      if (auto st = read_field(k, elements[k]); !st) return st;
    } else if (fields[k].presence != Presence::may_end_sequence) {
      return tl::unexpected(invalid_length(k, with_elements(shape.what, fields.size())));
    }
  }
  // Surplus elements are reported only after all declared fields were read, so a bad field value
  // is the error that shows first.
  if (elements.size() > fields.size()) {
    return tl::unexpected(invalid_length(elements.size(), elements_in_sequence(fields.size())));
  }
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.kind != Kind::boolean) return tl::unexpected(invalid_type(v, "a boolean"));
  out = v.flag;
  return {};
}

Status decode(const Value& v, std::uint8_t& out) { return decode_integer(v, out, "u8"); }
Status decode(const Value& v, std::uint16_t& out) { return decode_integer(v, out, "u16"); }
Status decode(const Value& v, std::uint32_t& out) { return decode_integer(v, out, "u32"); }
Status decode(const Value& v, std::uint64_t& out) { return decode_integer(v, out, "u64"); }
Status decode(const Value& v, std::int32_t& out) { return decode_integer(v, out, "i32"); }
Status decode(const Value& v, std::int64_t& out) { return decode_integer(v, out, "i64"); }

// Integers are accepted as well; beyond 2^53 the conversion may round to a neighbouring double.
Status decode(const Value& v, double& out) {
  switch (v.kind) {
    case Kind::uint: out = static_cast<double>(v.u); return {};
    case Kind::sint: out = static_cast<double>(v.i); return {};
    case Kind::f32:
    case Kind::f64: out = v.f; return {};
    default: return tl::unexpected(invalid_type(v, "f64"));
  }
}

// out refers to the bytes held through v and is no copy, so it must not outlive them. Binary
// counts as text only when its bytes are UTF-8.
Status decode_text(const Value& v, std::string_view& out) {
  if (v.kind == Kind::str) {
    out = v.bytes;
    return {};
  }
  if (v.kind == Kind::bin) {
    if (!is_utf8(v.bytes)) return tl::unexpected(invalid_value("byte array", "a string"));
    out = v.bytes;
    return {};
  }
  return tl::unexpected(invalid_type(v, "a string"));
}

// Copies the text, so the result does not depend on v afterwards; out keeps its old content when
// decode_text fails.
Status decode(const Value& v, std::string& out) {
  std::string_view text;
  if (auto st = decode_text(v, text); !st) return st;
  out.assign(text);
  return {};
}

}  // namespace merovane::proto::msgpack
