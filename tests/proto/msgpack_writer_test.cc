/*
 * Pins the exact bytes that Writer produces, compared as lowercase hex text with a space between
 * bytes. Most cases hand a lambda to written(), which runs it against a fresh buffer, so no case
 * sees bytes from another. The last test keeps one Writer over several calls and checks that they
 * append to the same buffer in call order.
 */
#include "proto/msgpack/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "msgpack_test_util.h"
#include "proto/msgpack/reader.h"

namespace merovane::proto::msgpack {
namespace {

using testing::hex;

template <class F>
std::string written(F&& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return hex(out);
}

// The rows sit on both sides of each size limit. 0x7f is the last value that is its own byte, so
// 0x80 needs the cc prefix. 300 is 0x012c and gives cd 01 2c, high byte first.
TEST(MsgpackWriter, UnsignedIntegersTakeTheSmallestForm) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"},
      {5, "05"},
      {0x7f, "7f"},
      {0x80, "cc 80"},
      {200, "cc c8"},
      {0xff, "cc ff"},
      {0x100, "cd 01 00"},
      {300, "cd 01 2c"},
      {0xffff, "cd ff ff"},
      {0x10000, "ce 00 01 00 00"},
      {0xffffffffu, "ce ff ff ff ff"},
      {1ull << 32, "cf 00 00 00 01 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { w.uint(c.value); }), c.bytes) << c.value;
  }
}

// -32 is the lowest value with a one-byte form (e0); -33 needs d0 and its two's complement byte,
// 256 - 33 = 0xdf. Values that are not negative must give the same bytes as uint(), as 200 and 5
// show.
TEST(MsgpackWriter, SignedIntegersTakeTheSmallestForm) {
  struct Case {
    std::int64_t value;
    const char* bytes;
  } cases[] = {
      {-1, "ff"},          {-32, "e0"},          {-33, "d0 df"},
      {-128, "d0 80"},     {-129, "d1 ff 7f"},   {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},                {200, "cc c8"},
      {5, "05"},           {INT64_MIN, "d3 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&](Writer& w) { w.sint(c.value); }), c.bytes) << c.value;
  }
}

TEST(MsgpackWriter, FloatsAreAlwaysFloat64) {
  EXPECT_EQ(written([](Writer& w) { w.f64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(written([](Writer& w) { w.f64(0.0); }), "cb 00 00 00 00 00 00 00 00");
}

TEST(MsgpackWriter, HeadersTakeTheSmallestForm) {
  EXPECT_EQ(written([](Writer& w) { w.array_header(15); }), "9f");
  EXPECT_EQ(written([](Writer& w) { w.array_header(16); }), "dc 00 10");
  EXPECT_EQ(written([](Writer& w) { w.array_header(65536); }), "dd 00 01 00 00");
  EXPECT_EQ(written([](Writer& w) { w.map_header(15); }), "8f");
  EXPECT_EQ(written([](Writer& w) { w.map_header(16); }), "de 00 10");
  EXPECT_EQ(written([](Writer& w) { w.map_header(65536); }), "df 00 01 00 00");
  // In the hex text n bytes take 3n - 1 characters, so the prefix lengths 2, 5, 8 and 14 cut out
  // one, two, three and five header bytes. Length 31 still fits in the tag byte itself.
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(31, 'a')); }).substr(0, 2), "bf");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(32, 'a')); }).substr(0, 5), "d9 20");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(256, 'a')); }).substr(0, 8), "da 01 00");
  EXPECT_EQ(written([](Writer& w) { w.str(std::string(65536, 'a')); }).substr(0, 14),
            "db 00 01 00 00");
  EXPECT_EQ(written([](Writer& w) { w.nil(); w.boolean(false); w.boolean(true); }), "c0 c2 c3");
}

TEST(MsgpackWriter, PingMessageByHand) {
  Bytes out;
  Writer w(out);
  w.map_header(3);
  w.str("t");
  w.str("ping");
  w.str("nonce");
  w.uint(7);
  w.str("ts_ms");
  w.uint(300);
  EXPECT_EQ(hex(out),
            "83 a1 74 a4 70 69 6e 67 a5 6e 6f 6e 63 65 07 a5 74 73 5f 6d 73 cd 01 2c");
  // One map byte, then 2 + 5 for the first pair, 6 + 1 for the second and 6 + 3 for the third: 24.
  EXPECT_EQ(out.size(), 24u);
}

}  // namespace
}  // namespace merovane::proto::msgpack
