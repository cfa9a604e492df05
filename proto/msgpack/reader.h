#pragma once
// MessagePack reader: a cursor over one payload that yields whole values (proto/msgpack/value.h).
//
// Usage, a whole record:
//   auto value = msgpack::parse(payload);              // first value; later bytes are ignored
//   if (!value) return value.error();                   // "IO error while reading marker: ..."
//   ProtoRange range;
//   if (auto st = msgpack::decode(*value, range); !st) return st.error();   // record.h
//
// Usage, a message whose top level must be walked by hand (the control reader finds its tag
// before it buffers the rest):
//   msgpack::Reader r(payload);
//   auto top = r.read_header();          // a map or array: only the header, one level entered
//   for (n entries) { auto key = r.read_value(); auto val = r.read_value(); ... }
//   r.leave();
//
// Limits: each map or array entered takes one from a nesting budget of 1024 (the outermost value
// is level 1; a container at level 1024 fails with "depth limit exceeded"). A declared count never
// reserves more elements than the remaining bytes could hold. The texts of truncated input and of
// the marker 0xc1 are fixed: see kMarkerEof, kDataEof, kBytesEof and "wrong msgpack marker
// Reserved".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "proto/msgpack/value.h"

namespace merovane::proto::msgpack {

inline constexpr std::size_t kNestingLimit = 1024;
/// The payload ended where a value's first byte should follow.
inline constexpr std::string_view kMarkerEof =
    "IO error while reading marker: failed to fill whole buffer";
/// The payload ended inside a number (a length, an integer, a float, an ext type).
inline constexpr std::string_view kDataEof =
    "IO error while reading data: failed to fill whole buffer";
/// The payload ended inside the bytes of a str, bin or ext.
inline constexpr std::string_view kBytesEof = "IO error while reading data: unexpected end of file";
inline constexpr std::string_view kDepthExceeded = "depth limit exceeded";

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload, std::size_t nesting_limit = kNestingLimit)
      : data_(payload), limit_(nesting_limit) {}
  explicit Reader(std::string_view payload, std::size_t nesting_limit = kNestingLimit)
      : Reader(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
               nesting_limit) {}

  /// Reads the next complete value, containers with all they hold.
  Result<Value> read_value();
  /// Reads the next value, but of a map or array only its header: `kind` and `length` are set
  /// and `items` stays empty. The container takes one nesting level until `leave()`; its
  /// elements (for a map: key, value, key, value...) are read with further calls.
  Result<Value> read_header();
  /// Closes the level opened by the last container of `read_header`.
  void leave() {
    if (level_ > 0) --level_;
  }

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  Result<Value> read(bool whole);
  Status enter();
  bool take(std::size_t n, std::uint64_t& out);
  Status take_number(std::size_t n, std::uint64_t& out);
  Status take_bytes(std::size_t n, std::string_view& out);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  std::size_t level_ = 0;  // containers open around the next value
};

/// The first complete value of `payload`, under the nesting limit; bytes after it are not read.
Result<Value> parse(std::span<const std::uint8_t> payload, std::size_t nesting_limit = kNestingLimit);
Result<Value> parse(std::string_view payload, std::size_t nesting_limit = kNestingLimit);

}  // namespace merovane::proto::msgpack
