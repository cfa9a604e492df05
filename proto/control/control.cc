/*
 * Encodes a Control value as a MessagePack map and decodes one from a map or an array. Reading
 * takes the outer header, finds the tag, collects the other values in a list and hands them to the
 * reader chosen by the tag's index. The tag may therefore stand anywhere in a map but must come
 * first in an array. Tags, names and readers are compile-time arrays expanded from the variant's
 * alternatives, so one index fits them all. Fields are then read and written through each
 * message's own table.
 */
#include "proto/control/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "proto/msgpack/reader.h"

namespace merovane::proto::control {

namespace {

using msgpack::Kind;
using msgpack::ReadError;
using msgpack::Value;

template <std::size_t... I>
constexpr auto tags_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, Control>::kTag...};
}
template <std::size_t... I>
constexpr auto names_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, Control>::kName...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<kControlVariants>{});
constexpr auto kNames = names_of(std::make_index_sequence<kControlVariants>{});

// A message map's remainder is sized from its header, but a header is only a claim: past this many
// pairs the list grows with what the payload really holds.
constexpr std::size_t kPresizeLimit = 16384;

// A key sent as bin is accepted like one sent as str.
bool is_tag_key(const Value& key) {
  return (key.kind == Kind::str || key.kind == Kind::bin) && key.bytes == "t";
}

// These ranges are MessagePack's fixstr (0xa0 to 0xbf) and str 8, 16 and 32 (0xd9 to 0xdb).
bool is_str_marker(std::uint8_t marker) {
  return (marker >= 0xa0 && marker <= 0xbf) || (marker >= 0xd9 && marker <= 0xdb);
}

// Where the first bad UTF-8 sequence of `bytes` starts, for the refusal of a str that holds one.
std::string utf8_detail(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned char c = at(i);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    // 0xc0 and 0xc1 could start only overlong forms, and lead bytes above 0xf4 only code points
    // beyond U+10FFFF.
    if (len == 0 || (len == 2 && c < 0xc2) || (len == 4 && c > 0xf4)) break;
    // Checked before the continuation bytes are read, which keeps at(i + k) in range. The bytes
    // 'a', 'b', 0xe2, 0x82 are reported as incomplete from index 2.
    if (i + len > bytes.size()) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) ok = ok && (at(i + k) & 0xc0) == 0x80;
    // After 0xe0 a second byte below 0xa0 is an overlong form; after 0xed one above 0x9f encodes a
    // surrogate.
    if (ok && len == 3) {
      unsigned char d = at(i + 1);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d > 0x9f);
    }
    // After 0xf0 a second byte below 0x90 is an overlong form; after 0xf4 one above 0x8f passes
    // U+10FFFF.
    if (ok && len == 4) {
      unsigned char d = at(i + 1);
      ok = !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d > 0x8f);
    }
    if (!ok) break;
    i += len;
  }
  return fmt::format("invalid utf-8 sequence from index {}", i);
}

ReadError invalid_utf8(std::string_view bytes) {
  return ReadError{"string found to be invalid utf8: " + utf8_detail(bytes)};
}

// The codec hands over a str whose bytes are not UTF-8 as bin; where a str may not stand in for
// bin (the message itself, its tag) the marker at `offset` tells them apart.
bool was_bad_str(const Value& v, std::span<const std::uint8_t> payload, std::size_t offset) {
  return v.kind == Kind::bin && offset < payload.size() && is_str_marker(payload[offset]);
}

// Reads the tag entry's value. A container is refused from its header alone: nothing it holds
// can name a variant.
msgpack::Result<std::size_t> read_tag(msgpack::Reader& r, std::span<const std::uint8_t> payload) {
  // Taken before the header is read, because reading moves the offset past the marker that
  // was_bad_str needs.
  const std::size_t at = r.offset();
  auto tag = r.read_header();
  if (!tag) return tl::unexpected(tag.error());
  if (was_bad_str(*tag, payload, at)) return tl::unexpected(invalid_utf8(tag->bytes));
  return msgpack::variant_identifier(*tag, kTags, msgpack::IndexWidths::any);
}

using VariantReader = msgpack::Result<Control> (*)(bool map_form, std::span<const Value> rest);

// One instance exists per alternative, all with the same signature, so that kReaders can hold them
// and pick one by a run-time index.
template <std::size_t I>
msgpack::Result<Control> read_variant(bool map_form, std::span<const Value> rest) {
  using V = std::variant_alternative_t<I, Control>;
  V message{};
  if constexpr (msgpack::field_count<V>() == 0) {
    // A message without fields takes any map entries unread, but no positional elements.
    if (!map_form && !rest.empty()) {
      return tl::unexpected(msgpack::invalid_length(rest.size(), msgpack::elements_in_sequence(0)));
    }
  } else {
    auto st = map_form ? msgpack::decode_fields_map(rest, message, V::kWhat)
                       : msgpack::decode_fields_seq(rest, message, V::kWhat);
    if (!st) return tl::unexpected(st.error());
  }
  return Control(std::in_place_index<I>, std::move(message));
}

template <std::size_t... I>
constexpr auto readers_of(std::index_sequence<I...>) {
  return std::array<VariantReader, sizeof...(I)>{&read_variant<I>...};
}
constexpr auto kReaders = readers_of(std::make_index_sequence<kControlVariants>{});

msgpack::Result<Control> read_message(std::span<const std::uint8_t> payload,
                                      std::size_t depth_limit) {
  msgpack::Reader r(payload, depth_limit);
  auto top = r.read_header();
  if (!top) return tl::unexpected(top.error());

  // Holds key, value, key, value for a map and bare elements for an array, never the tag. A header
  // claiming a million pairs with 10 bytes left reserves 2 * 5 = 10 values.
  std::vector<Value> rest;
  std::size_t index = 0;
  if (top->kind == Kind::map) {
    // Each pair takes at least two bytes of what is left.
    rest.reserve(2 * std::min<std::size_t>({top->length, kPresizeLimit, r.remaining() / 2}));
    // Kept apart from `index`, whose starting value 0 is itself a valid variant.
    bool have_tag = false;
    for (std::uint32_t k = 0; k < top->length; ++k) {
      auto key = r.read_value();
      if (!key) return tl::unexpected(key.error());
      if (is_tag_key(*key)) {
        if (have_tag) return tl::unexpected(msgpack::duplicate_field("t"));
        auto tag = read_tag(r, payload);
        if (!tag) return tl::unexpected(tag.error());
        index = *tag;
        have_tag = true;
        continue;
      }
      auto value = r.read_value();
      if (!value) return tl::unexpected(value.error());
      rest.push_back(std::move(*key));
      rest.push_back(std::move(*value));
    }
    // Tested after the last pair, so a broken value anywhere in the map is reported ahead of a
    // missing tag.
    if (!have_tag) return tl::unexpected(msgpack::missing_field("t"));
    return kReaders[index](true, rest);
  }
  if (top->kind == Kind::array) {
    if (top->length == 0) return tl::unexpected(msgpack::missing_field("t"));
    auto tag = read_tag(r, payload);
    if (!tag) return tl::unexpected(tag.error());
    index = *tag;
    // The subtraction cannot wrap, since length 0 has returned above. Each element takes at least
    // one byte, which makes the remaining bytes an upper bound.
    rest.reserve(std::min<std::size_t>({top->length - 1, kPresizeLimit, r.remaining()}));
    for (std::uint32_t k = 1; k < top->length; ++k) {
      auto element = r.read_value();
      if (!element) return tl::unexpected(element.error());
      rest.push_back(std::move(*element));
    }
    return kReaders[index](false, rest);
  }
  // Offset 0 is right because the outer value starts the payload.
  if (was_bad_str(*top, payload, 0)) return tl::unexpected(invalid_utf8(top->bytes));
  return tl::unexpected(msgpack::invalid_type(*top, "internally tagged enum Control"));
}

}  // namespace

std::string_view control_tag(std::size_t index) {
  return index < kTags.size() ? kTags[index] : std::string_view{};
}

std::string_view control_name(std::size_t index) {
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

std::optional<std::size_t> control_index(std::string_view tag) {
  auto it = std::find(kTags.begin(), kTags.end(), tag);
  if (it == kTags.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kTags.begin());
}

// The message must hold a value: one left valueless by an exception has index variant_npos, which
// lies outside the array.
std::string_view control_tag(const Control& message) { return kTags[message.index()]; }

void write_control(const Control& message, std::vector<std::uint8_t>& out) {
  msgpack::Writer w(out);
  std::visit(
      [&w](const auto& m) {
        using V = std::decay_t<decltype(m)>;
        // The extra one counts the tag pair, so Ping with two fields announces three pairs. The
        // count must match what is written below, or the reader takes the wrong number of values.
        w.map_header(static_cast<std::uint32_t>(msgpack::field_count<V>() + 1));
        w.str("t");
        w.str(V::kTag);
        msgpack::encode_fields(w, m);
      },
      message);
}

std::vector<std::uint8_t> write_control(const Control& message) {
  std::vector<std::uint8_t> out;
  write_control(message, out);
  return out;
}

tl::expected<Control, std::string> read_control(std::span<const std::uint8_t> payload,
                                                std::size_t depth_limit) {
  auto message = read_message(payload, depth_limit);
  if (!message) return tl::unexpected(std::move(message.error().text));
  return std::move(*message);
}

}  // namespace merovane::proto::control
