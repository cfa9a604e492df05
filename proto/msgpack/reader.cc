/*
 * Decodes MessagePack bytes by moving one cursor forward over the payload. The first byte of a
 * value selects its form, a few shared helpers read the length and body, and containers call back
 * into the same routine for their elements. The cursor and the nesting level are shared by these
 * calls. An error ends the decoding: neither is put back to where the failed value began.
 */
#include "proto/msgpack/reader.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace merovane::proto::msgpack {

namespace {

ReadError error(std::string_view text) { return ReadError{std::string(text)}; }

}  // namespace

// Leaves the cursor and `out` untouched when fewer than n bytes remain. n must be at most 8, or
// the first bytes are shifted out of the result.
bool Reader::take(std::size_t n, std::uint64_t& out) {
  if (remaining() < n) return false;
  out = 0;
  // Big-endian, first byte highest: the bytes 01 2c give (1 << 8) | 0x2c = 300.
  for (std::size_t k = 0; k < n; ++k) out = (out << 8) | data_[pos_ + k];
  pos_ += n;
  return true;
}

Status Reader::take_number(std::size_t n, std::uint64_t& out) {
  if (!take(n, out)) {
    // Truncated input uses up the rest, so a further read finds nothing left and reports
    // kMarkerEof instead of taking leftover bytes for a marker.
    pos_ = data_.size();
    return tl::unexpected(error(kDataEof));
  }
  return {};
}

Status Reader::take_bytes(std::size_t n, std::string_view& out) {
  if (remaining() < n) {
    pos_ = data_.size();
    return tl::unexpected(error(kBytesEof));
  }
  // A view into the payload, not a copy, so the payload's bytes must outlive the values read from
  // it.
  out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return {};
}

Status Reader::enter() {
  // Tested before the increment, so a refused container does not change the level. With a limit of
  // 3, two containers may be open and the third fails. This also bounds the recursion of `read`.
  if (level_ + 1 >= limit_) return tl::unexpected(error(kDepthExceeded));
  ++level_;
  return {};
}

Result<Value> Reader::read_value() { return read(true); }

Result<Value> Reader::read_header() { return read(false); }

// With `whole` false, a map or array stops after its header; scalars, texts and ext values are
// read completely either way.
Result<Value> Reader::read(bool whole) {
  if (remaining() == 0) return tl::unexpected(error(kMarkerEof));
  std::uint8_t marker = data_[pos_++];
  Value v;
  std::uint64_t n = 0;

  auto bytes_of = [&](Kind kind, std::size_t len_bytes) -> Result<Value> {
    if (auto st = take_number(len_bytes, n); !st) return tl::unexpected(st.error());
    if (auto st = take_bytes(n, v.bytes); !st) return tl::unexpected(st.error());
    // A str whose bytes are not UTF-8 can only be a byte string.
    v.kind = kind == Kind::str && !is_utf8(v.bytes) ? Kind::bin : kind;
    // `v` belongs to the enclosing function and is captured by reference, so a plain return would
    // copy it.
    return std::move(v);
  };
  auto ext_of = [&](std::size_t len_bytes, std::size_t fixed) -> Result<Value> {
    n = fixed;
    if (len_bytes > 0) {
      if (auto st = take_number(len_bytes, n); !st) return tl::unexpected(st.error());
    }
    std::uint64_t type = 0;
    if (auto st = take_number(1, type); !st) return tl::unexpected(st.error());
    // Ext types are signed: the byte 0xff is type -1.
    v.ext_type = static_cast<std::int8_t>(type);
    if (auto st = take_bytes(n, v.bytes); !st) return tl::unexpected(st.error());
    v.kind = Kind::ext;
    return std::move(v);
  };
  auto uint_of = [&](std::size_t len, std::uint8_t width) -> Result<Value> {
    if (auto st = take_number(len, n); !st) return tl::unexpected(st.error());
    return Value::of_uint(n, width);
  };
  auto sint_of = [&](std::size_t len, std::uint8_t width) -> Result<Value> {
    if (auto st = take_number(len, n); !st) return tl::unexpected(st.error());
    std::int64_t value;
    // `n` holds the bytes without a sign, so the cast to the encoded width must restore it: d0 ff
    // gives n = 255, and the int8 cast makes it -1.
    switch (len) {
      case 1: value = static_cast<std::int8_t>(n); break;
      case 2: value = static_cast<std::int16_t>(n); break;
      case 4: value = static_cast<std::int32_t>(n); break;
      default: value = static_cast<std::int64_t>(n); break;
    }
    return Value::of_sint(value, width);
  };
  auto container = [&](Kind kind, std::size_t len_bytes, std::uint64_t fixed) -> Result<Value> {
    n = fixed;
    if (len_bytes > 0) {
      if (auto st = take_number(len_bytes, n); !st) return tl::unexpected(st.error());
    }
    // The level is taken before any element is read, so elements that are containers themselves
    // count as one deeper.
    if (auto st = enter(); !st) return tl::unexpected(st.error());
    v.kind = kind;
    v.length = static_cast<std::uint32_t>(n);
    // The level stays open here, which is why the caller of `read_header` has to call `leave()`
    // after the last element.
    if (!whole) return std::move(v);
    // `n` is at most 2^32 - 1, so doubling it cannot overflow 64 bits.
    std::uint64_t values = kind == Kind::map ? 2 * n : n;
    // Every element takes at least one byte, so a false count cannot claim more than the payload;
    // the fixed cap keeps deeply nested headers from each reserving the whole remainder.
    constexpr std::uint64_t kMaxReserve = 4096;
    v.items.reserve(static_cast<std::size_t>(std::min({values, remaining(), kMaxReserve})));
    for (std::uint64_t k = 0; k < values; ++k) {
      auto item = read(true);
      // One bad element fails the whole container; the elements already read are dropped.
      if (!item) return item;
      v.items.push_back(std::move(*item));
    }
    leave();
    return std::move(v);
  };

  // One-byte forms carry their value or length in the marker itself: 0x05 is 5, 0xff is -1, 0x83
  // is a map of 3 entries, 0xa5 a text of 5 bytes.
  if (marker <= 0x7f) return Value::of_uint(marker, 8);
  if (marker >= 0xe0) return Value::of_sint(static_cast<std::int8_t>(marker), 8);
  if ((marker & 0xf0) == 0x80) return container(Kind::map, 0, marker & 0x0f);
  if ((marker & 0xf0) == 0x90) return container(Kind::array, 0, marker & 0x0f);
  if ((marker & 0xe0) == 0xa0) {
    if (auto st = take_bytes(marker & 0x1f, v.bytes); !st) return tl::unexpected(st.error());
    v.kind = is_utf8(v.bytes) ? Kind::str : Kind::bin;
    return v;
  }
  // The range tests above leave only 0xc0 to 0xdf, so the default case can only be 0xdf.
  switch (marker) {
    case 0xc0: return v;
    case 0xc1: return tl::unexpected(error("wrong msgpack marker Reserved"));
    case 0xc2: return Value::of_bool(false);
    case 0xc3: return Value::of_bool(true);
    case 0xc4: return bytes_of(Kind::bin, 1);
    case 0xc5: return bytes_of(Kind::bin, 2);
    case 0xc6: return bytes_of(Kind::bin, 4);
    case 0xc7: return ext_of(1, 0);
    case 0xc8: return ext_of(2, 0);
    case 0xc9: return ext_of(4, 0);
    case 0xca:
      if (auto st = take_number(4, n); !st) return tl::unexpected(st.error());
      v.kind = Kind::f32;
      // The bits are reinterpreted, not converted: 0x3f800000 is 1.0, while a numeric conversion
      // would give 1065353216.
      v.f = std::bit_cast<float>(static_cast<std::uint32_t>(n));
      return v;
    case 0xcb:
      if (auto st = take_number(8, n); !st) return tl::unexpected(st.error());
      v.kind = Kind::f64;
      v.f = std::bit_cast<double>(n);
      return v;
    case 0xcc: return uint_of(1, 8);
    case 0xcd: return uint_of(2, 16);
    case 0xce: return uint_of(4, 32);
    case 0xcf: return uint_of(8, 64);
    case 0xd0: return sint_of(1, 8);
    case 0xd1: return sint_of(2, 16);
    case 0xd2: return sint_of(4, 32);
    case 0xd3: return sint_of(8, 64);
    case 0xd4: return ext_of(0, 1);
    case 0xd5: return ext_of(0, 2);
    case 0xd6: return ext_of(0, 4);
    case 0xd7: return ext_of(0, 8);
    case 0xd8: return ext_of(0, 16);
    case 0xd9: return bytes_of(Kind::str, 1);
    case 0xda: return bytes_of(Kind::str, 2);
    case 0xdb: return bytes_of(Kind::str, 4);
    case 0xdc: return container(Kind::array, 2, 0);
    case 0xdd: return container(Kind::array, 4, 0);
    case 0xde: return container(Kind::map, 2, 0);
    default: return container(Kind::map, 4, 0);  // 0xdf
  }
}

Result<Value> parse(std::span<const std::uint8_t> payload, std::size_t nesting_limit) {
  Reader reader(payload, nesting_limit);
  return reader.read_value();
}

Result<Value> parse(std::string_view payload, std::size_t nesting_limit) {
  // The reader can be a local, since texts in the result refer to the payload and not to the
  // reader.
  Reader reader(payload, nesting_limit);
  return reader.read_value();
}

}  // namespace merovane::proto::msgpack
