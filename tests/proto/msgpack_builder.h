#pragma once
// Hand-built MessagePack for reader tests, chainable: every integer form is chosen explicitly, so
// a test can give a key as uint 16, a tag as int 8 or a header that lies about its count.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "proto/msgpack/writer.h"

namespace merovane::proto::testing {

class Mp {
 public:
  Mp() = default;
  Mp(const Mp& other) : out_(other.out_) {}
  Mp& operator=(const Mp& other) {
    out_ = other.out_;
    return *this;
  }

  Mp& raw(std::initializer_list<std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes);
    return *this;
  }
  Mp& raw(std::span<const std::uint8_t> bytes) {
    w_.raw(bytes);
    return *this;
  }
  Mp& nil() {
    w_.nil();
    return *this;
  }
  Mp& boolean(bool b) {
    w_.boolean(b);
    return *this;
  }
  /// Positive fixint; `v` must be below 128.
  Mp& fix(std::uint8_t v) {
    w_.uint_width(v, 0);
    return *this;
  }
  Mp& u8(std::uint8_t v) {
    w_.uint_width(v, 8);
    return *this;
  }
  Mp& u16(std::uint16_t v) {
    w_.uint_width(v, 16);
    return *this;
  }
  Mp& u32(std::uint32_t v) {
    w_.uint_width(v, 32);
    return *this;
  }
  Mp& u64(std::uint64_t v) {
    w_.uint_width(v, 64);
    return *this;
  }
  /// Negative fixint, -32 to -1.
  Mp& nfix(std::int8_t v) {
    w_.sint_width(v, 0);
    return *this;
  }
  Mp& i8(std::int8_t v) {
    w_.sint_width(v, 8);
    return *this;
  }
  Mp& i64(std::int64_t v) {
    w_.sint_width(v, 64);
    return *this;
  }
  /// Any integer in its shortest form, as the writer gives it.
  Mp& integer(std::int64_t v) {
    w_.sint(v);
    return *this;
  }
  Mp& f32(float v) {
    w_.f32(v);
    return *this;
  }
  Mp& f64(double v) {
    w_.f64(v);
    return *this;
  }
  Mp& str(std::string_view s) {
    w_.str(s);
    return *this;
  }
  Mp& bin(std::string_view s) {
    w_.bin(s);
    return *this;
  }
  Mp& array(std::uint32_t n) {
    w_.array_header(n);
    return *this;
  }
  Mp& map(std::uint32_t n) {
    w_.map_header(n);
    return *this;
  }
  /// Headers in their 32-bit forms whatever the count.
  Mp& map32(std::uint32_t n) { return raw({0xdf}).be32(n); }
  Mp& array32(std::uint32_t n) { return raw({0xdd}).be32(n); }
  /// fixext 1 of type 1.
  Mp& ext() {
    const std::uint8_t data[] = {0};
    w_.ext(1, data);
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  operator const std::vector<std::uint8_t>&() const { return out_; }
  operator std::span<const std::uint8_t>() const { return out_; }

 private:
  Mp& be32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }

  std::vector<std::uint8_t> out_;
  msgpack::Writer w_{out_};
};

}  // namespace merovane::proto::testing
