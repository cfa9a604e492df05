#include "proto/frame.h"

#include <optional>
#include <random>

#include <gtest/gtest.h>

namespace merovane::proto::frame {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(std::uint8_t lane, const Bytes& payload) {
  Bytes out;
  auto ok = encode(lane, payload, out);
  EXPECT_TRUE(ok) << ok.error().text();
  return out;
}

TEST(FrameEncode, Table) {
  struct Case {
    const char* name;
    std::uint8_t lane;
    std::size_t size;
    Bytes head;        // expected first bytes of the frame on success
    const char* error; // expected error text, or null
  };
  const Case cases[] = {
      {"empty payload", 7, 0, {0, 0, 0, 1, 7}, nullptr},
      {"largest payload", 1, kMaxPayload, {0x00, 0x10, 0x00, 0x00, 1}, nullptr},
      {"one byte too long", 1, kMaxPayload + 1, {},
       "frame length 1048577 exceeds MAX_FRAME_LEN 1048576"},
      {"lane 255 empty", 255, 0, {}, "lane 255 is reserved"},
      {"lane 255 before length", 255, kMaxPayload + 1, {}, "lane 255 is reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xaa};  // earlier bytes must survive
    auto ok = encode(c.lane, Bytes(c.size, 0x5a), out);
    if (c.error) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().text(), c.error);
      EXPECT_EQ(out, Bytes{0xaa});
    } else {
      ASSERT_TRUE(ok);
      ASSERT_EQ(out.size(), 1 + kHeaderLen + c.size);
      EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + kHeaderLen), c.head);
    }
  }
  EXPECT_EQ(encoded(0, {0x61, 0x62}), (Bytes{0, 0, 0, 3, 0, 0x61, 0x62}));
  Bytes out;
  auto too_long = encode(3, Bytes(kMaxPayload + 1), out);
  EXPECT_EQ(too_long.error(), FrameError::too_long(1048577));
  EXPECT_EQ(too_long.error().max, 1048576u);
}

TEST(FrameDecode, HeaderTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // null: no error, and no frame yet unless `frame` is set
    bool frame;
  };
  const Case cases[] = {
      {"four zero bytes wait", {0, 0, 0, 0}, nullptr, false},
      {"zero length", {0, 0, 0, 0, 7}, "zero-length frame header", false},
      {"zero length before lane", {0, 0, 0, 0, 0xff}, "zero-length frame header", false},
      {"too long", {0x00, 0x10, 0x00, 0x01, 3}, "frame length 1048577 exceeds MAX_FRAME_LEN 1048576",
       false},
      {"too long before lane", {0x00, 0x20, 0x00, 0x00, 0xff},
       "frame length 2097152 exceeds MAX_FRAME_LEN 1048576", false},
      {"lane 255", {0, 0, 0, 5, 0xff}, "lane 255 is reserved", false},
      {"largest length waits", {0x00, 0x10, 0x00, 0x00, 3}, nullptr, false},
      {"empty payload", {0, 0, 0, 1, 9}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder d;
    auto pushed = d.push(c.bytes);
    auto next = d.next_frame();
    if (c.error) {
      ASSERT_FALSE(pushed);
      EXPECT_EQ(pushed.error().text(), c.error);
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().text(), c.error);
    } else {
      ASSERT_TRUE(pushed);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->has_value(), c.frame);
      if (c.frame) {
        EXPECT_EQ(**next, (Frame{9, {}}));
      }
    }
  }
}

TEST(FrameDecode, ErrorIsSticky) {
  FrameDecoder d;
  ASSERT_TRUE(d.push(encoded(1, {1, 2})));
  ASSERT_TRUE(d.push(Bytes{0, 0, 0, 2, 0xff, 0}));  // bad second header: not checked by push
  auto first = d.next_frame();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (Frame{1, {1, 2}}));
  for (int i = 0; i < 3; ++i) {
    auto again = d.next_frame();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), FrameError::lane_reserved());
  }
  // A later valid frame never gets past the bad header.
  auto pushed = d.push(encoded(2, {3}));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), FrameError::lane_reserved());
  EXPECT_FALSE(d.next_frame());
}

TEST(FrameDecode, LargestFrameWaitsForAllItsBytes) {
  Bytes whole = encoded(4, Bytes(kMaxPayload, 0x11));
  FrameDecoder d;
  ASSERT_TRUE(d.push(std::span(whole).first(whole.size() - 1)));
  auto none = d.next_frame();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(d.push(std::span(whole).last(1)));
  auto got = d.next_frame();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload.size(), kMaxPayload);
}

// The same frames come out whatever the chunking of the stream: whole, byte by byte, and random
// cuts, pushed or read in place.
TEST(FrameDecode, AnyChunkingGivesTheSameFrames) {
  std::vector<Frame> frames = {{0, {}}, {1, {1}}, {254, Bytes(70000, 7)}, {3, {9, 8, 7}},
                               {0, Bytes(300, 1)}, {9, {}}};
  Bytes stream;
  for (const auto& f : frames) {
    Bytes one = encoded(f.lane, f.payload);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Round 0 pushes the whole stream at once, round 1 one byte at a time, the rest random cuts.
    const std::size_t max_chunk = round == 1 ? 1 : 1 + rng() % 9000;
    FrameDecoder d;
    std::vector<Frame> got;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t n = round == 0 ? stream.size() - pos
                                 : std::min<std::size_t>(stream.size() - pos, 1 + rng() % max_chunk);
      if (round % 2 == 0) {
        ASSERT_TRUE(d.push(std::span(stream).subspan(pos, n)));
      } else {
        // The in-place path: read into prepared room (larger than what arrives), commit.
        auto room = d.prepare(n + 100);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, room.begin());
        ASSERT_TRUE(d.commit(n));
      }
      pos += n;
      for (;;) {
        auto f = d.next_frame();
        ASSERT_TRUE(f);
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    EXPECT_EQ(got, frames);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

// The reader's path: frames seen in place, and a payload that has not all come taken over by the
// caller, which reads the rest of it itself. The frames are the same as pushed whole.
TEST(FrameDecode, ViewsAndTakenOverPayloadsGiveTheSameFrames) {
  std::vector<Frame> frames = {{0, {1, 2}}, {5, Bytes(70000, 5)}, {6, {}}, {0, Bytes(500, 0)},
                               {7, Bytes(kMaxPayload, 7)}, {8, Bytes(120, 8)}, {9, {9}}};
  for (auto& f : frames) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<std::uint8_t>(i * 7 + f.lane);
  }
  Bytes stream;
  for (const auto& f : frames) {
    Bytes one = encoded(f.lane, f.payload);
    stream.insert(stream.end(), one.begin(), one.end());
  }
  std::mt19937 rng(777);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::size_t max_chunk = 1 + rng() % 200000;
    FrameDecoder d;
    std::vector<Frame> got;
    std::optional<Frame> taken;  // a data frame whose payload the caller reads on itself
    std::size_t taken_have = 0;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % max_chunk);
      if (taken) {
        const std::size_t direct = std::min(n, taken->payload.size() - taken_have);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), direct,
                    taken->payload.begin() + static_cast<std::ptrdiff_t>(taken_have));
        taken_have += direct;
        pos += direct;
        n -= direct;
        if (taken_have == taken->payload.size()) {
          got.push_back(std::move(*taken));
          taken.reset();
        }
      }
      if (n > 0) {
        auto room = d.prepare(n);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, room.begin());
        ASSERT_TRUE(d.commit(n));
        pos += n;
      }
      for (;;) {
        auto v = d.next_view();
        ASSERT_TRUE(v);
        if (!*v) break;
        const std::size_t held = d.buffered();
        got.push_back(Frame{(*v)->lane, Bytes((*v)->payload.begin(), (*v)->payload.end())});
        EXPECT_EQ(d.buffered(), held) << "nothing moves while a view is out";
      }
      auto partial = d.partial();
      if (partial && partial->lane != 0 && partial->payload_len >= 100) {
        taken = Frame{partial->lane, Bytes(partial->payload_len)};
        std::copy(partial->have.begin(), partial->have.end(), taken->payload.begin());
        taken_have = partial->have.size();
        d.drop_partial();
        EXPECT_EQ(d.buffered(), 0u);
      }
    }
    EXPECT_FALSE(taken);
    EXPECT_EQ(got, frames);
  }
}

TEST(FrameDecode, PartialNeedsACheckedHeader) {
  FrameDecoder d;
  ASSERT_TRUE(d.push(Bytes{0, 0, 0, 9}));
  EXPECT_FALSE(d.partial()) << "four bytes are no header yet";
  ASSERT_TRUE(d.push(Bytes{3, 1, 2}));
  auto p = d.partial();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->lane, 3);
  EXPECT_EQ(p->payload_len, 8u);
  EXPECT_EQ(Bytes(p->have.begin(), p->have.end()), (Bytes{1, 2}));
  ASSERT_TRUE(d.push(Bytes(6, 0)));
  EXPECT_FALSE(d.partial()) << "a whole frame is no partial one";
  FrameDecoder bad;
  EXPECT_FALSE(bad.push(Bytes{0, 0, 0, 2, 0xff}));
  EXPECT_FALSE(bad.partial());
}

// A reader that stops each read at the next header asks for exactly the bytes that finish the
// frame at the read position plus the five of the header after it, however much of either it has.
TEST(FrameDecode, ThroughNextHeader) {
  struct Case {
    Bytes buffered;
    std::size_t want;
  };
  const Bytes frame9 = {0, 0, 0, 9, 3, 1, 2, 3, 4, 5, 6, 7, 8};  // lane 3, 8 payload bytes
  const Case cases[] = {
      {{}, 5},
      {{0, 0}, 3},
      {{0, 0, 0, 9}, 1},
      {Bytes(frame9.begin(), frame9.begin() + 5), 8 + 5},
      {Bytes(frame9.begin(), frame9.begin() + 12), 1 + 5},
      {frame9, 5},  // nothing of the next frame is there yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.buffered.size() << " bytes buffered");
    FrameDecoder d;
    ASSERT_TRUE(d.push(c.buffered));
    if (c.buffered == frame9) {
      auto f = d.next_view();
      ASSERT_TRUE(f && *f);
    }
    EXPECT_EQ(d.through_next_header(), c.want);
  }
}

TEST(FrameDecode, Compaction) {
  {
    // A 10-byte frame alone: read position 10 > 5, so the buffer empties.
    FrameDecoder d;
    ASSERT_TRUE(d.push(encoded(1, Bytes(5, 1))));
    ASSERT_TRUE(d.next_frame().value());
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_EQ(d.read_position(), 0u);
  }
  {
    // A 6-byte frame at the front of 20 bytes: 6 is not > 10, nothing moves.
    FrameDecoder d;
    Bytes twenty = encoded(1, {1});
    Bytes rest = encoded(2, Bytes(9, 2));  // 14 bytes
    twenty.insert(twenty.end(), rest.begin(), rest.end());
    ASSERT_EQ(twenty.size(), 20u);
    ASSERT_TRUE(d.push(twenty));
    ASSERT_TRUE(d.next_frame().value());
    EXPECT_EQ(d.buffered(), 20u);
    EXPECT_EQ(d.read_position(), 6u);
    // Taking the second moves past half: the buffer empties.
    auto second = d.next_frame();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->lane, 2);
    EXPECT_EQ(d.buffered(), 0u);
  }
  {
    // Past half with an unread tail: the tail moves to the front.
    FrameDecoder d;
    Bytes bytes = encoded(1, Bytes(20, 1));  // 25 bytes
    bytes.insert(bytes.end(), {0, 0, 0, 9, 5, 1, 2});  // 7 bytes of a partial frame
    ASSERT_TRUE(d.push(bytes));
    ASSERT_TRUE(d.next_frame().value());
    EXPECT_EQ(d.buffered(), 7u);
    EXPECT_EQ(d.read_position(), 0u);
    ASSERT_TRUE(d.push(Bytes(6, 3)));
    auto f = d.next_frame();
    ASSERT_TRUE(f && *f);
    EXPECT_EQ(**f, (Frame{5, {1, 2, 3, 3, 3, 3, 3, 3}}));
  }
}

}  // namespace
}  // namespace merovane::proto::frame
