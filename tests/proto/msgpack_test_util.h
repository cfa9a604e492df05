#pragma once
// Small helpers for tests of MessagePack forms: hex text of bytes, bytes built by hand, and the
// outcome of reading a record as a text.

#include <functional>
#include <stdexcept>
#include <string>

#include "proto/msgpack/reader.h"
#include "proto/msgpack/record.h"
#include "proto/msgpack/writer.h"

namespace merovane::proto::testing {

inline std::string hex(const msgpack::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

inline msgpack::Bytes build(const std::function<void(msgpack::Writer&)>& write) {
  msgpack::Bytes out;
  msgpack::Writer w(out);
  write(w);
  return out;
}

/// "(ok)" when the bytes read as a T, else the error text.
template <class T>
std::string read_outcome(const msgpack::Bytes& bytes) {
  auto got = msgpack::decode_payload<T>(bytes);
  return got ? std::string("(ok)") : got.error().text;
}

template <class T>
T read_ok(const msgpack::Bytes& bytes) {
  auto got = msgpack::decode_payload<T>(bytes);
  if (!got) throw std::runtime_error(got.error().text);
  return *got;
}

/// Writes `value`, reads it back.
template <class T>
T round_trip(const T& value) {
  return read_ok<T>(msgpack::encode_to_bytes(value));
}

}  // namespace merovane::proto::testing
