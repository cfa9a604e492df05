#pragma once
// MessagePack writer: appends values to a byte buffer in the smallest form that holds them.
//
// Usage:
//   std::vector<std::uint8_t> out;
//   msgpack::Writer w(out);
//   w.map_header(2);
//   w.str("min"); w.uint(1);
//   w.str("max"); w.uint(1);        // -> 82 a3 6d 69 6e 01 a3 6d 61 78 01
//
// Records with a field list (proto/msgpack/record.h) are written with `msgpack::encode(w, record)`.
// Every f64 is written as float 64 (0xcb); integers, texts, arrays and maps take their smallest
// header. The `*_width` calls write a chosen (possibly wider) form: only tests and fuzz seeds need
// them, the wire never does.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace merovane::proto::msgpack {

using Bytes = std::vector<std::uint8_t>;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void nil();
  void boolean(bool flag);
  /// Positive fixint below 0x80, uint 8 below 0x100, uint 16 below 0x10000, uint 32 below 2^32,
  /// else uint 64.
  void uint(std::uint64_t value);
  /// 0 or more as `uint`; -1..-32 negative fixint, then int 8, int 16, int 32, int 64.
  void sint(std::int64_t value);
  /// Always float 64: 0xcb and 8 big-endian bytes.
  void f64(double value);
  /// float 32 (0xca); never written on the wire, readers accept it where an f64 is wanted.
  void f32(float value);
  /// str with the smallest header (fixstr, str 8, str 16, str 32).
  void str(std::string_view text);
  /// bin with the smallest header (bin 8, bin 16, bin 32).
  void bin(std::span<const std::uint8_t> bytes);
  void bin(std::string_view bytes);
  /// ext value: fixext 1/2/4/8/16 when the size allows, else ext 8/16/32.
  void ext(std::int8_t type, std::span<const std::uint8_t> data);
  void array_header(std::uint32_t count);
  void map_header(std::uint32_t count);

  /// Unsigned integer in a given encoding: `bits` 8 (uint 8), 16, 32 or 64; 0 for a positive
  /// fixint. The value is truncated to the width.
  void uint_width(std::uint64_t value, int bits);
  /// Signed integer in a given encoding: `bits` 8 (int 8), 16, 32 or 64; 0 for a fixint.
  void sint_width(std::int64_t value, int bits);
  /// Appends bytes unchanged (already encoded values, or deliberate damage in tests).
  void raw(std::span<const std::uint8_t> bytes);

  Bytes& bytes() { return out_; }

 private:
  void put(std::uint8_t byte) { out_.push_back(byte); }
  void put_be(std::uint64_t value, int bytes);
  void header(std::uint32_t count, std::uint8_t fix_base, std::uint32_t fix_limit,
              std::uint8_t marker16, std::uint8_t marker32);

  Bytes& out_;
};

}  // namespace merovane::proto::msgpack
