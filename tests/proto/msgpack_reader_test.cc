/*
 * Pins down how MessagePack bytes become values, how values become typed fields, and the exact
 * error text when either step fails. Bytes are spelled out or written through build; parse turns
 * them into an untyped value, which decode and read_unit_enum then convert, while decode_payload
 * goes from bytes to a whole record in one call. Parsed values refer into the bytes they came
 * from, so those bytes must outlive any value that is looked at.
 */
#include "proto/msgpack/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <set>
#include <string>

#include "proto/msgpack/record.h"
#include "proto/version.h"

namespace merovane::proto::msgpack {
namespace {

using version::ProtoRange;

// The writer appends to a local buffer that is handed back once the callback has run, so each call
// starts from empty bytes. Nothing checks that a header's count matches what the callback writes
// after it.
Bytes build(const std::function<void(Writer&)>& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return out;
}

// Gives the error text of a decode, or "(ok)" when it succeeds, so that an unexpected success
// shows up as a text mismatch. T must be named by the caller because no argument mentions it.
template <class T>
std::string read_error(const Bytes& bytes) {
  auto got = decode_payload<T>(bytes);
  return got ? std::string("(ok)") : got.error().text;
}

// A map of three pairs in 24 bytes, whose last value is 300 as a 16-bit number. The truncation
// test below depends on the exact offsets, so a change to these bytes means new offset sets there.
const Bytes kPing = {0x83, 0xa1, 0x74, 0xa4, 0x70, 0x69, 0x6e, 0x67, 0xa5, 0x6e, 0x6f, 0x6e,
                     0x63, 0x65, 0x07, 0xa5, 0x74, 0x73, 0x5f, 0x6d, 0x73, 0xcd, 0x01, 0x2c};

TEST(MsgpackReader, ReadsEveryKindOfValue) {
  auto v = parse(kPing);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, Kind::map);
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ(v->key(0).bytes, "t");
  EXPECT_EQ(v->val(0).bytes, "ping");
  EXPECT_EQ(v->val(1).u, 7u);
  // The number 7 takes a single byte with no separate length, yet reports width 8, the same as an
  // explicit uint 8. The 300 needs two bytes and reports 16.
  EXPECT_EQ(v->val(1).width, 8);
  EXPECT_EQ(v->val(2).u, 300u);
  EXPECT_EQ(v->val(2).width, 16);
}

// These phrases are the "found" half of the "invalid type" messages checked further down. Floats
// are written out in full and never with an exponent, 1e20 included, and whole ones get ".0". A
// str that is not valid UTF-8 is described as a byte array, just like a bin.
TEST(MsgpackReader, DescribesWhatItFound) {
  struct Case {
    std::function<void(Writer&)> write;
    const char* what;
  } cases[] = {
      {[](Writer& w) { w.nil(); }, "unit value"},
      {[](Writer& w) { w.boolean(true); }, "boolean `true`"},
      {[](Writer& w) { w.uint(5); }, "integer `5`"},
      {[](Writer& w) { w.sint(-33); }, "integer `-33`"},
      {[](Writer& w) { w.uint(UINT64_MAX); }, "integer `18446744073709551615`"},
      {[](Writer& w) { w.f64(2.0); }, "floating point `2.0`"},
      {[](Writer& w) { w.f64(0.1); }, "floating point `0.1`"},
      {[](Writer& w) { w.f64(-1.5); }, "floating point `-1.5`"},
      {[](Writer& w) { w.f64(1e20); }, "floating point `100000000000000000000.0`"},
      {[](Writer& w) { w.f64(1e-7); }, "floating point `0.0000001`"},
      {[](Writer& w) { w.f32(0.5f); }, "floating point `0.5`"},
      {[](Writer& w) { w.str("abc"); }, "string \"abc\""},
      {[](Writer& w) { w.str("a\"b\n"); }, "string \"a\\\"b\\n\""},
      {[](Writer& w) { w.bin("abc"); }, "byte array"},
      {[](Writer& w) { w.str("\xff"); }, "byte array"},
      {[](Writer& w) { w.array_header(0); }, "sequence"},
      {[](Writer& w) { w.map_header(0); }, "map"},
      {[](Writer& w) { w.ext(1, std::array<std::uint8_t, 1>{9}); }, "newtype struct"},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the value refers into it until describe has run.
    Bytes bytes = build(c.write);
    auto v = parse(bytes);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(describe(*v), c.what);
  }
}

// The cut is both the number of bytes kept and the offset of the first one missing. Cut 21 lacks
// the marker of the last number, cuts 22 and 23 lack its digits, and cut 2 lacks the text of the
// first key; each of the three situations has its own message.
TEST(MsgpackReader, TruncationAtEveryOffset) {
  // Offsets where a value's first byte is due; everything else is inside a number or a text.
  const std::set<std::size_t> marker_due = {0, 1, 3, 8, 14, 15, 21};
  const std::set<std::size_t> in_number = {22, 23};
  for (std::size_t cut = 0; cut < kPing.size(); ++cut) {
    Bytes part(kPing.begin(), kPing.begin() + static_cast<std::ptrdiff_t>(cut));
    auto v = parse(part);
    ASSERT_FALSE(v) << cut;
    // Offsets in neither set fall inside a text, which leaves kBytesEof.
    std::string_view want = marker_due.count(cut) ? kMarkerEof
                            : in_number.count(cut) ? kDataEof
                                                   : kBytesEof;
    EXPECT_EQ(v.error().text, want) << "cut at " << cut;
  }
  EXPECT_TRUE(parse(kPing));
}

TEST(MsgpackReader, TruncatedLengthsAndNumbers) {
  // A missing or partial length counts as missing data; once the length is known, a short body
  // counts as missing bytes. So str 8 alone gives kDataEof, but with length 3 and one byte present
  // it gives kBytesEof.
  EXPECT_EQ(parse(Bytes{0xd9}).error().text, kDataEof);        // str 8 without its length
  EXPECT_EQ(parse(Bytes{0xd9, 0x03, 'a'}).error().text, kBytesEof);
  EXPECT_EQ(parse(Bytes{0xc4, 0x02, 'a'}).error().text, kBytesEof);
  EXPECT_EQ(parse(Bytes{0xdc, 0x00}).error().text, kDataEof);  // array 16, half a length
  // A float 64 needs eight bytes and has three. Numbers cut short report kDataEof, like lengths.
  EXPECT_EQ(parse(Bytes{0xcb, 0, 0, 0}).error().text, kDataEof);
  EXPECT_EQ(parse(Bytes{0xd4}).error().text, kDataEof);        // fixext without its type
  // Here the type is present and the one byte of payload is not.
  EXPECT_EQ(parse(Bytes{0xd4, 0x01}).error().text, kBytesEof);
}

TEST(MsgpackReader, ReservedMarker) {
  EXPECT_EQ(parse(Bytes{0xc1}).error().text, "wrong msgpack marker Reserved");
  // The same marker as the only element of an array: the text says nothing about where it was
  // found.
  EXPECT_EQ(parse(Bytes{0x91, 0xc1}).error().text, "wrong msgpack marker Reserved");
}

// Parsing stops after the first complete value, even when the next byte is the reserved marker.
// This differs from the JSON parser, which refuses anything but whitespace after its value.
TEST(MsgpackReader, TrailingBytesAreNotLooked_at) {
  Bytes bytes = kPing;
  bytes.push_back(0xc1);
  bytes.push_back(0xdd);
  EXPECT_TRUE(parse(bytes));
  Bytes range = {0x82, 0xa3, 'm', 'i', 'n', 0x01, 0xa3, 'm', 'a', 'x', 0x01, 0xc1, 0xff};
  auto got = decode_payload<ProtoRange>(range);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ProtoRange{1, 1}));
}

// Gives depth containers in all: each 0x91 is an array of one holding the next, and the last is
// turned into an empty array, so depth 3 is 91 91 90. The depth must be at least 1, since back()
// on an empty vector is undefined.
Bytes nested_arrays(std::size_t depth) {
  Bytes out(depth, 0x91);
  out.back() = 0x90;
  return out;
}

// The deepest accepted nesting is 1023 containers, and the innermost counts even when it is empty.
TEST(MsgpackReader, NestingLimit) {
  EXPECT_TRUE(parse(nested_arrays(1023)));
  EXPECT_EQ(parse(nested_arrays(1024)).error().text, "depth limit exceeded");
  EXPECT_EQ(parse(nested_arrays(5000)).error().text, "depth limit exceeded");
  // Maps count the same; a scalar inside the deepest container costs nothing.
  Bytes maps(1022, 0x81);
  for (auto& b : maps) (void)b;
  Bytes deep;
  // Each round opens a map of one pair with key 0, whose value is the map of the next round. With
  // the array added after the loop this makes 1022 + 1 = 1023 containers, exactly at the limit.
  for (int k = 0; k < 1022; ++k) {
    deep.push_back(0x81);
    deep.push_back(0x00);
  }
  deep.push_back(0x91);
  deep.push_back(0x05);
  EXPECT_TRUE(parse(deep));
  // Drops the 5 and turns the array into a map from 0 to an empty array. That makes 1022 + 1 + 1 =
  // 1024 containers, one too many.
  deep.pop_back();
  deep.back() = 0x81;
  deep.push_back(0x00);
  deep.push_back(0x90);
  EXPECT_EQ(parse(deep).error().text, "depth limit exceeded");
}

TEST(MsgpackReader, HugeDeclaredCountsDoNotAllocate) {
  // array 32 and map 32 claiming 4 G elements in a few bytes: refused by truncation, not by
  // running out of memory.
  EXPECT_EQ(parse(Bytes{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}).error().text, kMarkerEof);
  // Neither a key nor a value follows the header, so the first missing marker ends the parse. The
  // text case after it is short of bytes instead, as its length was read in full.
  EXPECT_EQ(parse(Bytes{0xdf, 0xff, 0xff, 0xff, 0xff}).error().text, kMarkerEof);
  EXPECT_EQ(parse(Bytes{0xdb, 0xff, 0xff, 0xff, 0xff, 'a'}).error().text, kBytesEof);
}

TEST(MsgpackReader, HeaderWalk) {
  Reader r(kPing);
  // Reads only the container's kind and count. The items stay empty and the elements are left in
  // the input for the caller to read.
  auto top = r.read_header();
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kind, Kind::map);
  EXPECT_EQ(top->length, 3u);
  EXPECT_TRUE(top->items.empty());
  // The length of a map counts pairs, so 3 pairs take 6 reads, keys and values alternately. Only
  // after these does leave() close the map.
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(r.read_value());
  r.leave();
  EXPECT_EQ(r.remaining(), 0u);
}

// The record rules, on the smallest record.
TEST(MsgpackRecord, ProtoRangeForms) {
  // The cases cover both shapes of a record. In a map, fields come in any order and are picked by
  // name or by index, and an unknown key such as "Min" is skipped, which leaves min missing. In an
  // array, position decides and the count must fit; too few and too many elements give different
  // messages.
  struct Case {
    std::function<void(Writer&)> write;
    const char* result;  // "(ok)" when it reads as 1..2
  } cases[] = {
      {[](Writer& w) { w.map_header(2); w.str("min"); w.uint(1); w.str("max"); w.uint(2); }, "(ok)"},
      {[](Writer& w) { w.map_header(2); w.str("max"); w.uint(2); w.str("min"); w.uint(1); }, "(ok)"},
      {[](Writer& w) { w.map_header(2); w.uint(0); w.uint(1); w.uint(1); w.uint(2); }, "(ok)"},
      {[](Writer& w) { w.array_header(2); w.uint(1); w.uint(2); }, "(ok)"},
      {[](Writer& w) {
         // The unknown key's value is an array, so skipping must pass over the whole container and
         // not just its header.
         w.map_header(3); w.str("min"); w.uint(1); w.str("max"); w.uint(2);
         w.str("x"); w.array_header(2); w.uint(1); w.uint(2);
       }, "(ok)"},
      {[](Writer& w) { w.map_header(2); w.bin("min"); w.uint(1); w.bin("max"); w.uint(2); }, "(ok)"},
      {[](Writer& w) {
         // Index 7 names no field and is skipped with its value, just like an unknown name.
         w.map_header(3); w.uint(7); w.map_header(0); w.uint(0); w.uint(1); w.uint(1); w.uint(2);
       }, "(ok)"},
      {[](Writer& w) {
         w.map_header(2); w.uint_width(0, 8); w.uint(1); w.uint_width(1, 64); w.uint(2);
       }, "(ok)"},
      {[](Writer& w) { w.map_header(2); w.str("min"); w.sint_width(1, 8); w.str("max"); w.f64(2); },
       "invalid type: floating point `2.0`, expected u32"},
      {[](Writer& w) { w.map_header(1); w.str("min"); w.uint(1); }, "missing field `max`"},
      {[](Writer& w) { w.map_header(0); }, "missing field `min`"},
      {[](Writer& w) {
         // The repeated key is refused before its value is decoded, otherwise the message would be
         // about the text. It also comes ahead of the missing max.
         w.map_header(2); w.str("min"); w.uint(1); w.str("min"); w.str("not a number");
       }, "duplicate field `min`"},
      {[](Writer& w) { w.array_header(1); w.uint(1); },
       "invalid length 1, expected struct ProtoRange with 2 elements"},
      {[](Writer& w) { w.array_header(0); },
       "invalid length 0, expected struct ProtoRange with 2 elements"},
      {[](Writer& w) { w.array_header(3); w.uint(1); w.uint(2); w.uint(3); },
       "invalid length 3, expected 2 elements in sequence"},
      {[](Writer& w) { w.str("1..2"); }, "invalid type: string \"1..2\", expected struct ProtoRange"},
      {[](Writer& w) { w.nil(); }, "invalid type: unit value, expected struct ProtoRange"},
      {[](Writer& w) { w.map_header(2); w.str("min"); w.sint(-1); w.str("max"); w.uint(2); },
       "invalid value: integer `-1`, expected u32"},
      {[](Writer& w) { w.map_header(2); w.str("min"); w.uint(1ull << 32); w.str("max"); w.uint(2); },
       "invalid value: integer `4294967296`, expected u32"},
      {[](Writer& w) { w.map_header(2); w.str("min"); w.nil(); w.str("max"); w.uint(2); },
       "invalid type: unit value, expected u32"},
      {[](Writer& w) { w.map_header(2); w.str("Min"); w.uint(1); w.str("max"); w.uint(2); },
       "missing field `min`"},
  };
  for (const auto& c : cases) {
    Bytes bytes = build(c.write);
    auto got = decode_payload<ProtoRange>(bytes);
    // Compared as std::string, because == on two const char* would compare addresses.
    if (std::string(c.result) == "(ok)") {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, (ProtoRange{1, 2}));
    } else {
      ASSERT_FALSE(got) << c.result;
      EXPECT_EQ(got.error().text, c.result);
    }
  }
}

// For an integer key the encoding matters and not just the number: 0 picks min as a fixint, uint 8
// or uint 64, but is refused as uint 16, uint 32 or int 8. Record values have no such rule, as the
// int 8 read for min in the table above shows.
TEST(MsgpackRecord, KeyKinds) {
  struct Case {
    std::function<void(Writer&)> key;
    const char* error;  // nullptr: the key is accepted (and picks `min`)
  } cases[] = {
      {[](Writer& w) { w.str("min"); }, nullptr},
      {[](Writer& w) { w.bin("min"); }, nullptr},
      {[](Writer& w) { w.uint_width(0, 0); }, nullptr},
      {[](Writer& w) { w.uint_width(0, 8); }, nullptr},
      {[](Writer& w) { w.uint_width(0, 64); }, nullptr},
      {[](Writer& w) { w.uint_width(0, 16); }, "invalid type: integer `0`, expected field identifier"},
      {[](Writer& w) { w.uint_width(0, 32); }, "invalid type: integer `0`, expected field identifier"},
      {[](Writer& w) { w.sint_width(0, 8); }, "invalid type: integer `0`, expected field identifier"},
      {[](Writer& w) { w.sint(-1); }, "invalid type: integer `-1`, expected field identifier"},
      {[](Writer& w) { w.nil(); }, "invalid type: unit value, expected field identifier"},
      {[](Writer& w) { w.boolean(false); }, "invalid type: boolean `false`, expected field identifier"},
      {[](Writer& w) { w.f64(0); }, "invalid type: floating point `0.0`, expected field identifier"},
      {[](Writer& w) { w.array_header(0); }, "invalid type: sequence, expected field identifier"},
      {[](Writer& w) { w.map_header(0); }, "invalid type: map, expected field identifier"},
      {[](Writer& w) { w.ext(1, std::array<std::uint8_t, 2>{1, 2}); },
       "invalid type: newtype struct, expected field identifier"},
  };
  for (const auto& c : cases) {
    // Only the first key varies; its value 1 and the pair max = 2 stay fixed, so an accepted key
    // must yield 1..2.
    Bytes bytes = build([&](Writer& w) {
      w.map_header(2);
      c.key(w);
      w.uint(1);
      w.str("max");
      w.uint(2);
    });
    auto got = decode_payload<ProtoRange>(bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, (ProtoRange{1, 2}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(MsgpackValues, ByType) {
  auto value_of = [](const std::function<void(Writer&)>& write) {
    // Static, so the bytes live on after the lambda returns its value. When the outer vector
    // grows, the inner vectors are moved and keep their buffers, so values handed out earlier
    // still point at live bytes.
    static std::vector<Bytes> keep;  // values refer into their bytes
    keep.push_back(build(write));
    return *parse(keep.back());
  };
  std::uint8_t u8 = 0;
  // A number that does not fit its target is an "invalid value", while a wrong kind is an "invalid
  // type". That is why 256 and -1 differ from 1.0, which is refused even though it is whole.
  EXPECT_EQ(decode(value_of([](Writer& w) { w.uint(256); }), u8).error().text,
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.sint(-1); }), u8).error().text,
            "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.f64(1.0); }), u8).error().text,
            "invalid type: floating point `1.0`, expected u8");
  // The encoded width does not matter for a value: 255 stored in 64 bits still fits a u8.
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.uint_width(255, 64); }), u8));
  EXPECT_EQ(u8, 255);
  std::int32_t i32 = 0;
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.sint_width(-5, 64); }), i32));
  EXPECT_EQ(i32, -5);
  // 2^31 is one more than the largest i32, 2147483647.
  EXPECT_EQ(decode(value_of([](Writer& w) { w.uint(1ull << 31); }), i32).error().text,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.sint(INT64_MIN); }), i32).error().text,
            "invalid value: integer `-9223372036854775808`, expected i32");
  double f = 0;
  // The conversion goes one way only: an integer may fill a double, but a float never fills an
  // integer.
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.uint(3); }), f));
  EXPECT_EQ(f, 3.0);
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.f32(0.5f); }), f));
  EXPECT_EQ(f, 0.5);
  EXPECT_EQ(decode(value_of([](Writer& w) { w.str("1"); }), f).error().text,
            "invalid type: string \"1\", expected f64");
  bool b = false;
  EXPECT_EQ(decode(value_of([](Writer& w) { w.uint(1); }), b).error().text,
            "invalid type: integer `1`, expected a boolean");
  std::string text;
  // A bin is accepted as text when its bytes are valid UTF-8. In the next check 0xc3 opens a
  // two-byte character that 0x28 cannot complete, so the kind is acceptable and the value is not.
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.bin("abc"); }), text));
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.bin("\xc3\x28"); }), text).error().text,
            "invalid value: byte array, expected a string");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.uint(1); }), text).error().text,
            "invalid type: integer `1`, expected a string");
  std::vector<std::string> list;
  EXPECT_EQ(decode(value_of([](Writer& w) { w.str("a"); }), list).error().text,
            "invalid type: string \"a\", expected a sequence");
  // Starts out filled, so the check proves that nil clears the old content.
  std::optional<std::string> maybe = "x";
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.nil(); }), maybe));
  EXPECT_FALSE(maybe);
  std::pair<std::uint16_t, std::uint16_t> pair;
  EXPECT_EQ(decode(value_of([](Writer& w) { w.array_header(1); w.uint(1); }), pair).error().text,
            "invalid length 1, expected a tuple of size 2");
  // Too many elements get the general sequence wording, while too few are reported against the
  // tuple, as with records.
  EXPECT_EQ(decode(value_of([](Writer& w) { w.array_header(3); w.uint(1); w.uint(1); w.uint(1); }),
                   pair).error().text,
            "invalid length 3, expected 2 elements in sequence");
  EXPECT_EQ(decode(value_of([](Writer& w) { w.uint(1); }), pair).error().text,
            "invalid type: integer `1`, expected a tuple of size 2");
  ASSERT_TRUE(decode(value_of([](Writer& w) { w.array_header(2); w.uint(3); w.uint(4); }), pair));
  EXPECT_EQ(pair, (std::pair<std::uint16_t, std::uint16_t>{3, 4}));
}

// A variant is written either as a bare string or as a map of one pair from the variant to a unit
// value, where nil and an empty map both count as unit. Inside the map a bin name or an index also
// works, with the same limit on integer widths as for record keys; bare, both are refused. Names
// are matched with their case, and a bad byte in an unknown name is shown as the replacement
// character.
TEST(MsgpackValues, UnitEnumerations) {
  static constexpr std::string_view kNames[] = {"int", "term", "kill"};
  struct Case {
    std::function<void(Writer&)> write;
    const char* result;  // index as text, or the error
  } cases[] = {
      {[](Writer& w) { w.str("term"); }, "1"},
      {[](Writer& w) { w.map_header(1); w.str("kill"); w.nil(); }, "2"},
      {[](Writer& w) { w.map_header(1); w.bin("kill"); w.map_header(0); }, "2"},
      {[](Writer& w) { w.map_header(1); w.uint(2); w.nil(); }, "2"},
      {[](Writer& w) { w.map_header(1); w.uint_width(2, 64); w.nil(); }, "2"},
      {[](Writer& w) { w.str("TERM"); }, "unknown variant `TERM`, expected one of `int`, `term`, `kill`"},
      {[](Writer& w) { w.map_header(1); w.bin("k\xff"); w.nil(); },
       "unknown variant `k\xef\xbf\xbd`, expected one of `int`, `term`, `kill`"},
      {[](Writer& w) { w.map_header(1); w.uint(3); w.nil(); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {[](Writer& w) { w.map_header(1); w.uint_width(1, 16); w.nil(); },
       "invalid type: integer `1`, expected variant identifier"},
      {[](Writer& w) { w.map_header(1); w.nil(); w.nil(); },
       "invalid type: unit value, expected variant identifier"},
      {[](Writer& w) { w.uint(1); }, "invalid type: integer `1`, expected string or map"},
      {[](Writer& w) { w.bin("int"); }, "invalid type: byte array, expected string or map"},
      {[](Writer& w) { w.map_header(0); }, "invalid value: map, expected map with a single key"},
      {[](Writer& w) { w.map_header(2); w.str("int"); w.nil(); w.str("term"); w.nil(); },
       "invalid value: map, expected map with a single key"},
      {[](Writer& w) { w.map_header(1); w.str("kill"); w.uint(1); },
       "invalid type: integer `1`, expected unit"},
      {[](Writer& w) { w.map_header(1); w.str("kill"); w.array_header(0); },
       "invalid type: sequence, expected unit"},
  };
  for (const auto& c : cases) {
    Bytes bytes = build(c.write);
    auto v = parse(bytes);
    ASSERT_TRUE(v);
    auto got = read_unit_enum(*v, kNames);
    // The result is the position in kNames, so "term" reads as 1.
    EXPECT_EQ(got ? std::to_string(*got) : got.error().text, c.result);
  }
  // The list of choices changes wording with its size: "one of" for three names, "or" for two, and
  // the bare name for one.
  static constexpr std::string_view kTwo[] = {"closed", "piped"};
  Bytes closed = build([](Writer& w) { w.str("Closed"); });
  EXPECT_EQ(read_unit_enum(*parse(closed), kTwo).error().text,
            "unknown variant `Closed`, expected `closed` or `piped`");
  static constexpr std::string_view kOne[] = {"focus"};
  EXPECT_EQ(read_unit_enum(*parse(closed), kOne).error().text,
            "unknown variant `Closed`, expected `focus`");
}

// Defaults, optional fields and "may end the sequence", on a record made for the test.
struct Sample {
  std::string name;
  std::optional<std::string> cwd;
  std::vector<std::string> run;
  // The default is deliberately distinguishable from zero: a field left out reads as 1, one sent
  // as 0 reads as 0.
  std::uint32_t count = 1;
  static constexpr std::string_view kWhat = "struct Sample";
  static constexpr auto fields() {
    using msgpack::field;
    // The order here is the order of array elements and of the written JSON members. The end of an
    // array is tolerated only at fields marked may_end_sequence, so run, which is unmarked, needs
    // at least three elements to be reached.
    return std::tuple{field("name", &Sample::name),
                      field("cwd", &Sample::cwd, Presence::may_end_sequence),
                      field("run", &Sample::run),
                      field("count", &Sample::count, Presence::may_end_sequence)};
  }
};

TEST(MsgpackRecord, DefaultsAndSequenceEnds) {
  auto one = build([](Writer& w) { w.array_header(1); w.str("a"); });
  // `cwd` takes its default before `run` is found missing: the number is run's position.
  EXPECT_EQ(read_error<Sample>(one), "invalid length 2, expected struct Sample with 4 elements");
  // The array stops just before count, which may end the sequence and so keeps its 1. The nil in
  // second place leaves cwd empty.
  auto three = build([](Writer& w) {
    w.array_header(3); w.str("a"); w.nil(); w.array_header(1); w.str("x");
  });
  auto got = decode_payload<Sample>(three);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->count, 1u);
  EXPECT_EQ(got->run, std::vector<std::string>{"x"});
  auto map = build([](Writer& w) { w.map_header(1); w.str("run"); w.array_header(0); });
  EXPECT_EQ(read_error<Sample>(map), "missing field `name`");
  // A default covers an absent field, not a nil one: count is present here, so it must be a
  // number.
  auto nil_count = build([](Writer& w) {
    w.map_header(3); w.str("name"); w.str("a"); w.str("run"); w.array_header(0);
    w.str("count"); w.nil();
  });
  EXPECT_EQ(read_error<Sample>(nil_count), "invalid type: unit value, expected u32");
  // Zero differs from the default, so the round trip shows that count was really written and read
  // back.
  Sample s{"n", std::nullopt, {"a", "b"}, 0};
  auto round = decode_payload<Sample>(encode_to_bytes(s));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->count, 0u);
  EXPECT_EQ(round->run, s.run);
  // An empty optional is written as null and keeps its place among the members.
  EXPECT_EQ(to_json(s), R"({"name":"n","cwd":null,"run":["a","b"],"count":0})");
}

}  // namespace
}  // namespace merovane::proto::msgpack
