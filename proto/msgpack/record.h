#pragma once
// Records described once by a field list, from which their MessagePack writer, their MessagePack
// reader (map and positional forms) and their JSON writer all follow.
//
//   struct ProtoRange {
//     std::uint32_t min = 0;
//     std::uint32_t max = 0;
//     static constexpr std::string_view kWhat = "struct ProtoRange";
//     static constexpr auto fields() {
//       using msgpack::field;
//       return std::tuple{field("min", &ProtoRange::min), field("max", &ProtoRange::max)};
//     }
//   };
//
//   msgpack::encode(writer, range);             // map of "min", "max" in this order
//   msgpack::Status st = msgpack::decode(value, range);   // map, or array of 2
//   msgpack::write_json(json_writer, range);    // {"min":1,"max":1}
//
// Defaults of fields that may be missing are the record's member initializers: the reader starts
// from `R{}` and only overwrites the fields it meets. Field values of the types below need no code:
// bool, unsigned and signed integers, double, std::string, std::optional, std::vector, std::pair
// and records. Any other type T supplies, next to its declaration (found by argument-dependent
// lookup):
//   void msgpack_write(msgpack::Writer&, const T&);
//   msgpack::Status msgpack_read(const msgpack::Value&, T&);
//   void json_write(JsonWriter&, const T&);            // when it has a JSON form
// An enumeration without data only names its values (see NamedEnum below).
//
// Control messages write their tag first and their fields after it: `encode_fields` writes the
// entries without the map header, `decode_fields_map`/`decode_fields_seq` read a message's
// remainder with the message's own "struct variant Control::X" wording.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "proto/json_writer.h"
#include "proto/msgpack/fields.h"
#include "proto/msgpack/reader.h"
#include "proto/msgpack/value.h"
#include "proto/msgpack/writer.h"

namespace merovane::proto::msgpack {

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member,
                            Presence presence = Presence::required) {
  return {name, member, presence};
}

template <class R>
concept Record = requires {
  R::fields();
  { R::kWhat } -> std::convertible_to<std::string_view>;
};

/// An enumeration without data that travels by name: its type supplies, next to its declaration,
///   constexpr std::span<const std::string_view> enum_names(E);   // names in value order
/// and is then written as its name (str, or a JSON string) and read by `read_unit_enum`.
template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(T e) {
  { enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <NamedEnum E>
std::string_view enum_name(E value) {
  auto names = enum_names(value);
  auto index = static_cast<std::size_t>(value);
  return index < names.size() ? names[index] : std::string_view();
}

template <class T>
concept HasWriteHook = requires(Writer& w, const T& v) { msgpack_write(w, v); };
template <class T>
concept HasReadHook = requires(const Value& v, T& out) {
  { msgpack_read(v, out) } -> std::same_as<Status>;
};
template <class T>
concept HasJsonHook = requires(JsonWriter& w, const T& v) { json_write(w, v); };

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsPair = false;
template <class A, class B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;

template <Record R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(R::fields())>;
}

/// The reading table of a record: names and presences, in declaration order.
template <Record R>
constexpr auto field_specs() {
  constexpr auto fields = R::fields();
  return std::apply(
      [](const auto&... f) { return std::array<FieldSpec, sizeof...(f)>{FieldSpec{f.name, f.presence}...}; },
      fields);
}

// ---- declarations first, so that every overload sees every other ----

template <class T>
void encode(Writer& w, const T& value);
template <Record R>
void encode_fields(Writer& w, const R& record);

template <class T>
Status decode(const Value& v, std::optional<T>& out);
template <class T>
Status decode(const Value& v, std::vector<T>& out);
template <class A, class B>
Status decode(const Value& v, std::pair<A, B>& out);
template <Record R>
Status decode(const Value& v, R& out);
template <class T>
  requires(HasReadHook<T> && !Record<T>)
Status decode(const Value& v, T& out);
template <NamedEnum E>
Status decode(const Value& v, E& out);

template <class T>
void write_json(JsonWriter& w, const T& value);
template <Record R>
void write_json_fields(JsonWriter& w, const R& record);

// ---- writing ----

template <class T>
void encode(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.sint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.f64(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.str(std::string_view(value));
  } else if constexpr (kIsOptional<T>) {
    if (value) {
      encode(w, *value);
    } else {
      w.nil();
    }
  } else if constexpr (kIsVector<T>) {
    w.array_header(static_cast<std::uint32_t>(value.size()));
    for (const auto& element : value) encode(w, element);
  } else if constexpr (kIsPair<T>) {
    w.array_header(2);
    encode(w, value.first);
    encode(w, value.second);
  } else if constexpr (NamedEnum<T>) {
    w.str(enum_name(value));
  } else if constexpr (Record<T>) {
    w.map_header(static_cast<std::uint32_t>(field_count<T>()));
    encode_fields(w, value);
  } else {
    static_assert(HasWriteHook<T>, "no MessagePack writer for this type");
    msgpack_write(w, value);
  }
}

template <Record R>
void encode_fields(Writer& w, const R& record) {
  std::apply(
      [&](const auto&... f) {
        ((w.str(f.name), encode(w, record.*(f.member))), ...);
      },
      R::fields());
}

/// Encodes one value into a fresh byte list.
template <class T>
Bytes encode_to_bytes(const T& value) {
  Bytes out;
  Writer w(out);
  encode(w, value);
  return out;
}

// ---- reading ----

template <class T>
Status decode(const Value& v, std::optional<T>& out) {
  if (v.is_nil()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = decode(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  if (v.kind != Kind::array) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> list;
  list.reserve(v.items.size());
  for (const Value& item : v.items) {
    T element{};
    if (auto st = decode(item, element); !st) return st;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

template <class A, class B>
Status decode(const Value& v, std::pair<A, B>& out) {
  if (v.kind != Kind::array) return tl::unexpected(invalid_type(v, "a tuple of size 2"));
  if (v.items.size() < 2) return tl::unexpected(invalid_length(v.items.size(), "a tuple of size 2"));
  if (v.items.size() > 2) {
    return tl::unexpected(invalid_length(v.items.size(), elements_in_sequence(2)));
  }
  std::pair<A, B> pair{};
  if (auto st = decode(v.items[0], pair.first); !st) return st;
  if (auto st = decode(v.items[1], pair.second); !st) return st;
  out = std::move(pair);
  return {};
}

namespace detail {

template <Record R, std::size_t... I>
Status decode_field(std::size_t index, const Value& v, R& record, std::index_sequence<I...>) {
  constexpr auto fields = R::fields();
  Status st;
  (void)((index == I ? (st = decode(v, record.*(std::get<I>(fields).member)), true) : false) || ...);
  return st;
}

}  // namespace detail

template <Record R>
Status decode_fields_map(std::span<const Value> flat_entries, R& out, std::string_view what) {
  static constexpr auto specs = field_specs<R>();
  R record{};
  auto read = [&](std::size_t index, const Value& v) {
    return detail::decode_field(index, v, record, std::make_index_sequence<field_count<R>()>{});
  };
  if (auto st = read_struct_map(flat_entries, StructShape{what, specs}, read); !st) return st;
  out = std::move(record);
  return {};
}

template <Record R>
Status decode_fields_seq(std::span<const Value> elements, R& out, std::string_view what) {
  static constexpr auto specs = field_specs<R>();
  R record{};
  auto read = [&](std::size_t index, const Value& v) {
    return detail::decode_field(index, v, record, std::make_index_sequence<field_count<R>()>{});
  };
  if (auto st = read_struct_seq(elements, StructShape{what, specs}, read); !st) return st;
  out = std::move(record);
  return {};
}

template <Record R>
Status decode(const Value& v, R& out) {
  if (v.kind == Kind::map) return decode_fields_map(v.items, out, R::kWhat);
  if (v.kind == Kind::array) return decode_fields_seq(v.items, out, R::kWhat);
  return tl::unexpected(invalid_type(v, R::kWhat));
}

template <class T>
  requires(HasReadHook<T> && !Record<T>)
Status decode(const Value& v, T& out) {
  return msgpack_read(v, out);
}

template <NamedEnum E>
Status decode(const Value& v, E& out) {
  auto index = read_unit_enum(v, enum_names(E{}));
  if (!index) return tl::unexpected(index.error());
  out = static_cast<E>(*index);
  return {};
}

/// Reads a value of type T from the first MessagePack value of a payload.
template <class T>
Result<T> decode_payload(std::span<const std::uint8_t> payload) {
  auto value = parse(payload);
  if (!value) return tl::unexpected(value.error());
  T out{};
  if (auto st = decode(*value, out); !st) return tl::unexpected(st.error());
  return out;
}

// ---- JSON ----

template <class T>
void write_json(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T>) {
    w.value(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.value(std::string_view(value));
  } else if constexpr (kIsOptional<T>) {
    if (value) {
      write_json(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (kIsVector<T>) {
    w.begin_array();
    for (const auto& element : value) write_json(w, element);
    w.end_array();
  } else if constexpr (NamedEnum<T>) {
    w.value(enum_name(value));
  } else if constexpr (Record<T> && !HasJsonHook<T>) {
    w.begin_object();
    write_json_fields(w, value);
    w.end_object();
  } else {
    static_assert(HasJsonHook<T>, "no JSON writer for this type");
    json_write(w, value);
  }
}

template <Record R>
void write_json_fields(JsonWriter& w, const R& record) {
  std::apply(
      [&](const auto&... f) { ((w.key(f.name), write_json(w, record.*(f.member))), ...); },
      R::fields());
}

/// The compact JSON text of one value.
template <class T>
std::string to_json(const T& value) {
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

}  // namespace merovane::proto::msgpack
