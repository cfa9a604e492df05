#include "proto/error_code.h"

#include <gtest/gtest.h>

#include "msgpack_test_util.h"

namespace merovane::proto::error {
namespace {

using testing::build;
using testing::hex;

TEST(MachineCode, FromName) {
  EXPECT_EQ(from_name("admission_paused"), MachineCode::admission_paused);
  EXPECT_EQ(static_cast<int>(from_name("admission_paused")), 7);
  EXPECT_EQ(static_cast<int>(from_name("internal")), 11);
  EXPECT_EQ(static_cast<int>(from_name("unrecognised")), 32);
  for (const char* text : {"Internal", " internal", "internal2", "", "unrecognized"}) {
    EXPECT_EQ(from_name(text), MachineCode::unrecognised) << text;
  }
  for (std::size_t k = 0; k < kMachineCodeCount; ++k) {
    auto code = static_cast<MachineCode>(k);
    EXPECT_EQ(from_name(name(code)), code);
  }
}

TEST(MachineCode, MessagePackForm) {
  auto bytes = msgpack::encode_to_bytes(MachineCode::unsupported_repo_shape);
  EXPECT_EQ(bytes.size(), 23u);
  EXPECT_EQ(bytes[0], 0xb6);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.end()), "unsupported_repo_shape");
  EXPECT_EQ(hex(msgpack::encode_to_bytes(MachineCode::proto_mismatch)),
            "ae 70 72 6f 74 6f 5f 6d 69 73 6d 61 74 63 68");

  auto read = [](const msgpack::Bytes& b) { return msgpack::decode_payload<MachineCode>(b); };
  EXPECT_EQ(*read(build([](msgpack::Writer& w) { w.str("human_stop"); })), MachineCode::human_stop);
  EXPECT_EQ(*read(build([](msgpack::Writer& w) { w.bin("cooling"); })), MachineCode::cooling);
  EXPECT_EQ(*read(build([](msgpack::Writer& w) { w.str("from_a_later_build"); })),
            MachineCode::unrecognised);
  EXPECT_EQ(read(build([](msgpack::Writer& w) { w.uint(7); })).error().text,
            "invalid type: integer `7`, expected a string");
  // An unknown name is written back as the catch-all.
  auto back = msgpack::encode_to_bytes(*read(build([](msgpack::Writer& w) { w.str("x"); })));
  EXPECT_EQ(std::string(back.begin() + 1, back.end()), "unrecognised");
}

TEST(MachineCode, JsonForm) {
  EXPECT_EQ(msgpack::to_json(MachineCode::human_stop), "\"human_stop\"");
  auto parsed = json::parse(R"("tree_moved")");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(code_from_json(*parsed), MachineCode::tree_moved);
  EXPECT_EQ(code_from_json(*json::parse(R"("nope")")), MachineCode::unrecognised);
  EXPECT_EQ(code_from_json(*json::parse("7")).error(),
            "invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace merovane::proto::error
