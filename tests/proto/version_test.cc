/*
 * Covers how coordinator and worker agree on a protocol version, and how version records look as
 * text and as MessagePack. negotiate() finds a common version for two ranges, and accept_worker()
 * puts a stricter rule on top that answers with advice for the operator. The wire tests encode
 * records directly or build odd payloads by hand to check the reader's error texts.
 */
#include "proto/version.h"

#include <gtest/gtest.h>

#include "msgpack_test_util.h"

namespace merovane::proto::version {
namespace {

using testing::build;
using testing::hex;
using testing::read_outcome;

// The result is the highest version in both ranges: 2..5 and 1..3 share 2..3, so 3. Ranges that do
// not meet give nothing, and neither does the inverted range 5..1.
TEST(ProtoRange, Negotiate) {
  struct Case {
    ProtoRange ours, peer;
    std::optional<std::uint32_t> agreed;
  } cases[] = {
      {{1, 1}, {1, 3}, 1u}, {{2, 5}, {1, 3}, 3u},           {{1, 1}, {2, 3}, std::nullopt},
      {{1, 1}, {0, 0}, std::nullopt},                        {{3, 3}, {3, 3}, 3u},
      {{5, 1}, {1, 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiate(c.ours, c.peer), c.agreed) << c.ours.min << ".." << c.ours.max;
  }
}

TEST(ProtoRange, AcceptWorker) {
  EXPECT_EQ(accept_worker({1, 1}, {1, 1}), 1u);
  // The ranges share version 1, yet the worker is refused because its maximum is above the
  // coordinator's. This enforces updating the coordinator first.
  EXPECT_EQ(accept_worker({1, 1}, {1, 2}).error(),
            "worker speaks protocol 2 > coordinator maximum 1. Update the COORDINATOR first "
            "(merovane self-update), then the workers.");
  EXPECT_EQ(accept_worker({1, 1}, {0, 0}).error(),
            "worker protocol 0..0 < coordinator minimum 1. Run: merovane update <worker>");
  EXPECT_EQ(accept_worker({1, 1}, {2, 1}).error(),
            "worker protocol 2..1 < coordinator minimum 1. Run: merovane update <worker>");
  // Whenever it accepts, negotiation agrees.
  for (std::uint32_t a = 0; a < 4; ++a) {
    for (std::uint32_t b = 0; b < 4; ++b) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        for (std::uint32_t d = 0; d < 4; ++d) {
          // Tries all 256 combinations of bounds from 0 to 3, inverted ranges included. Only this
          // direction holds, since accept_worker() also refuses pairs that negotiate() can settle.
          auto accepted = accept_worker({a, b}, {c, d});
          if (accepted) {
            EXPECT_EQ(negotiate({a, b}, {c, d}), *accepted);
          }
        }
      }
    }
  }
}

TEST(ProtoRange, WireForm) {
  auto bytes = msgpack::encode_to_bytes(ProtoRange{1, 1});
  // A map of two entries with three-letter keys: 1 + (4 + 1) + (4 + 1) = 11 bytes.
  EXPECT_EQ(hex(bytes), "82 a3 6d 69 6e 01 a3 6d 61 78 01");
  EXPECT_EQ(bytes.size(), 11u);
  // 70000 is above 65535, so this round trip also covers the four-byte integer form.
  EXPECT_EQ(testing::round_trip(ProtoRange{7, 70000}), (ProtoRange{7, 70000}));
}

TEST(BuildId, TextForm) {
  BuildId id{"1.2.3", "c0ffee1", "2026-09-18T10:42Z", false};
  EXPECT_EQ(id.text(), "1.2.3+c0ffee1");
  id.dirty = true;
  EXPECT_EQ(id.text(), "1.2.3+c0ffee1-dirty");
  auto mine = this_build();
  // The version is a literal, so raising it means editing this line as well. The commit and build
  // time vary, so only their shape is checked.
  EXPECT_EQ(mine.semver, "0.3.10");
  EXPECT_FALSE(mine.commit.empty());
  EXPECT_EQ(mine.built_at.size(), 17u);  // 2026-09-18T10:42Z
  EXPECT_EQ(mine.built_at.back(), 'Z');
}

TEST(BuildId, WireForms) {
  BuildId id{"0.3.10", "f5b4d1b58", "2026-09-18T10:42Z", true};
  EXPECT_EQ(testing::round_trip(id), id);
  auto bytes = msgpack::encode_to_bytes(id);
  EXPECT_EQ(bytes[0], 0x84);
  // The reader also takes an array without keys, with values in the order semver, commit,
  // built_at, dirty. Reordering the fields would change what such a payload means.
  auto positional = build([](msgpack::Writer& w) {
    w.array_header(4); w.str("1"); w.str("c"); w.str("t"); w.boolean(false);
  });
  EXPECT_EQ(read_outcome<BuildId>(positional), "(ok)");
  auto short_array = build([](msgpack::Writer& w) { w.array_header(3); w.str("1"); w.str("c"); w.str("t"); });
  EXPECT_EQ(read_outcome<BuildId>(short_array),
            "invalid length 3, expected struct BuildId with 4 elements");
  // A map may not leave out a field either: `dirty` does not fall back to false.
  auto no_dirty = build([](msgpack::Writer& w) {
    w.map_header(3); w.str("semver"); w.str("1"); w.str("commit"); w.str("c");
    w.str("built_at"); w.str("t");
  });
  EXPECT_EQ(read_outcome<BuildId>(no_dirty), "missing field `dirty`");
  auto wrong = build([](msgpack::Writer& w) { w.boolean(true); });
  EXPECT_EQ(read_outcome<BuildId>(wrong), "invalid type: boolean `true`, expected struct BuildId");
}

}  // namespace
}  // namespace merovane::proto::version
