/*
 * Turns values into MessagePack bytes appended to the caller's buffer. Apart from `raw`, a call
 * puts a marker byte, which can itself hold a small number or length, then any big-endian length
 * or number, then any payload. Open containers are not tracked, so the caller must follow an array
 * header with exactly that many values and a map header with twice as many.
 */
#include "proto/msgpack/writer.h"

#include <bit>
#include <cstring>

namespace merovane::proto::msgpack {

// Sends the low `bytes` bytes, highest first: 0x1234 in 2 bytes shifts by 8, then 0, giving 12 34.
// Higher bits are dropped.
void Writer::put_be(std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    put(static_cast<std::uint8_t>(value >> shift));
  }
}

void Writer::nil() { put(0xc0); }

void Writer::boolean(bool flag) { put(flag ? 0xc3 : 0xc2); }

void Writer::uint(std::uint64_t value) {
  if (value < 0x80) {
    put(static_cast<std::uint8_t>(value));
  } else if (value < 0x100) {
    put(0xcc);
    put_be(value, 1);
  } else if (value < 0x10000) {
    put(0xcd);
    put_be(value, 2);
  } else if (value <= 0xffffffffu) {
    put(0xce);
    put_be(value, 4);
  } else {
    put(0xcf);
    put_be(value, 8);
  }
}

void Writer::sint(std::int64_t value) {
  // Non-negative values take the unsigned forms, so 200 becomes cc c8 and reads back as uint.
  if (value >= 0) {
    uint(static_cast<std::uint64_t>(value));
  } else if (value >= -32) {
    // The low byte of the two's complement is already the negative fixint: -1 gives ff, -32 gives
    // e0.
    put(static_cast<std::uint8_t>(value));
  } else if (value >= -128) {
    put(0xd0);
    // The cast sign-extends and `put_be` keeps the low byte, so -33 becomes d0 df.
    put_be(static_cast<std::uint64_t>(value), 1);
  } else if (value >= -32768) {
    put(0xd1);
    put_be(static_cast<std::uint64_t>(value), 2);
  } else if (value >= INT32_MIN) {
    put(0xd2);
    put_be(static_cast<std::uint64_t>(value), 4);
  } else {
    put(0xd3);
    put_be(static_cast<std::uint64_t>(value), 8);
  }
}

void Writer::f64(double value) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(value), 8);
}

void Writer::f32(float value) {
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(value), 4);
}

void Writer::str(std::string_view text) {
  // The length counts bytes, not characters. The text should be UTF-8, since a str holding other
  // bytes reads as bin.
  auto n = text.size();
  if (n <= 31) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xda);
    put_be(n, 2);
  } else {
    put(0xdb);
    put_be(n, 4);
  }
  out_.insert(out_.end(), text.begin(), text.end());
}

void Writer::bin(std::string_view bytes) {
  bin(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Writer::bin(std::span<const std::uint8_t> bytes) {
  auto n = bytes.size();
  // bin has no fix form, so even an empty one takes two bytes, c4 00.
  if (n <= 0xff) {
    put(0xc4);
    put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xc5);
    put_be(n, 2);
  } else {
    put(0xc6);
    put_be(n, 4);
  }
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void Writer::ext(std::int8_t type, std::span<const std::uint8_t> data) {
  auto n = data.size();
  // These five sizes are implied by the marker and carry no length; others, 0 and 3 included, need
  // one: 3 bytes start c7 03.
  switch (n) {
    case 1: put(0xd4); break;
    case 2: put(0xd5); break;
    case 4: put(0xd6); break;
    case 8: put(0xd7); break;
    case 16: put(0xd8); break;
    default:
      if (n <= 0xff) {
        put(0xc7);
        put_be(n, 1);
      } else if (n <= 0xffff) {
        put(0xc8);
        put_be(n, 2);
      } else {
        put(0xc9);
        put_be(n, 4);
      }
  }
  put(static_cast<std::uint8_t>(type));
  out_.insert(out_.end(), data.begin(), data.end());
}

void Writer::header(std::uint32_t count, std::uint8_t fix_base, std::uint32_t fix_limit,
                    std::uint8_t marker16, std::uint8_t marker32) {
  // The count is OR-ed into the marker, so `fix_base` must have those bits clear: a map of 2 gives
  // 82, of 16 gives de 00 10.
  if (count <= fix_limit) {
    put(static_cast<std::uint8_t>(fix_base | count));
  } else if (count <= 0xffff) {
    put(marker16);
    put_be(count, 2);
  } else {
    put(marker32);
    put_be(count, 4);
  }
}

void Writer::array_header(std::uint32_t count) { header(count, 0x90, 15, 0xdc, 0xdd); }

void Writer::map_header(std::uint32_t count) { header(count, 0x80, 15, 0xde, 0xdf); }

void Writer::uint_width(std::uint64_t value, int bits) {
  switch (bits) {
    // The mask keeps the byte a positive fixint: 0x85 goes out as 05.
    case 0: put(static_cast<std::uint8_t>(value & 0x7f)); return;
    case 8: put(0xcc); put_be(value, 1); return;
    case 16: put(0xcd); put_be(value, 2); return;
    case 32: put(0xce); put_be(value, 4); return;
    default: put(0xcf); put_be(value, 8); return;
  }
}

void Writer::sint_width(std::int64_t value, int bits) {
  auto raw_value = static_cast<std::uint64_t>(value);
  switch (bits) {
    // No mask here, so the value must lie in -32..127; -33 would give df, the map 32 marker.
    case 0: put(static_cast<std::uint8_t>(raw_value)); return;
    case 8: put(0xd0); put_be(raw_value, 1); return;
    case 16: put(0xd1); put_be(raw_value, 2); return;
    case 32: put(0xd2); put_be(raw_value, 4); return;
    default: put(0xd3); put_be(raw_value, 8); return;
  }
}

void Writer::raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

}  // namespace merovane::proto::msgpack
