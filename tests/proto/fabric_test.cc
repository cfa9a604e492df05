#include "proto/fabric.h"

#include <gtest/gtest.h>

#include "msgpack_test_util.h"
#include "proto/repo_load.h"

namespace merovane::proto::fabric {
namespace {

using msgpack::Writer;
using testing::build;
using testing::hex;
using testing::read_ok;
using testing::read_outcome;
using testing::round_trip;

FabricEntry sample_entry() {
  return FabricEntry{"db", 41000, FabricLinkState::up, 1700000000123, 850, std::nullopt, "air-1"};
}

TEST(FabricEntry, WrittenForms) {
  auto entry = sample_entry();
  EXPECT_EQ(round_trip(entry), entry);
  auto bytes = msgpack::encode_to_bytes(entry);
  EXPECT_EQ(bytes[0], 0x87);
  EXPECT_NE(hex(bytes).find("a6 72 65 61 73 6f 6e c0"), std::string::npos);  // "reason": nil
  EXPECT_EQ(msgpack::to_json(entry),
            R"({"name":"db","port":41000,"state":"up","last_ok_ms":1700000000123,"rtt_us":850,"reason":null,"air":"air-1"})");
  entry.reason = "connection refused";
  entry.state = FabricLinkState::down;
  EXPECT_EQ(round_trip(entry), entry);
}

TEST(FabricEntry, ReadingRules) {
  auto three = read_ok<FabricEntry>(build([](Writer& w) {
    w.array_header(3); w.str("db"); w.uint(41000); w.str("unknown");
  }));
  EXPECT_EQ(three, (FabricEntry{"db", 41000, FabricLinkState::unknown, 0, 0, std::nullopt, ""}));
  struct Case {
    std::function<void(Writer&)> write;
    const char* outcome;
  } cases[] = {
      {[](Writer& w) { w.array_header(2); w.str("db"); w.uint(1); },
       "invalid length 2, expected struct FabricEntry with 7 elements"},
      {[](Writer& w) {
         w.array_header(8); w.str("db"); w.uint(1); w.str("up"); w.uint(0); w.uint(0); w.nil();
         w.str(""); w.nil();
       }, "invalid length 8, expected 7 elements in sequence"},
      {[](Writer& w) { w.map_header(2); w.str("name"); w.str("db"); w.str("port"); w.uint(1); },
       "missing field `state`"},
      {[](Writer& w) { w.map_header(1); w.str("state"); w.str("up"); }, "missing field `name`"},
      {[](Writer& w) {
         w.map_header(4); w.str("name"); w.str("db"); w.str("port"); w.uint(1); w.str("state");
         w.str("up"); w.str("air"); w.nil();
       }, "invalid type: unit value, expected a string"},
      {[](Writer& w) {
         w.map_header(4); w.str("name"); w.str("db"); w.str("port"); w.uint(1); w.str("state");
         w.str("up"); w.str("reason"); w.nil();
       }, "(ok)"},
      {[](Writer& w) {
         w.map_header(3); w.str("name"); w.str("db"); w.str("port"); w.uint(65536); w.str("state");
         w.str("up");
       }, "invalid value: integer `65536`, expected u16"},
      {[](Writer& w) { w.str("db"); }, "invalid type: string \"db\", expected struct FabricEntry"},
      {[](Writer& w) { w.map_header(1); w.f64(1.5); w.nil(); },
       "invalid type: floating point `1.5`, expected field identifier"},
      {[](Writer& w) {
         w.map_header(2); w.str("name"); w.str("a"); w.bin("name"); w.str("b");
       }, "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<FabricEntry>(build(c.write)), c.outcome);
  }
}

TEST(FabricLinkState, Forms) {
  auto state_of = [](const std::function<void(Writer&)>& write) {
    return read_outcome<FabricLinkState>(build(write));
  };
  auto read_state = [](const std::function<void(Writer&)>& write) {
    return read_ok<FabricLinkState>(build(write));
  };
  EXPECT_EQ(read_state([](Writer& w) { w.map_header(1); w.str("down"); w.nil(); }), FabricLinkState::down);
  EXPECT_EQ(read_state([](Writer& w) { w.map_header(1); w.str("down"); w.map_header(0); }),
            FabricLinkState::down);
  EXPECT_EQ(read_state([](Writer& w) { w.map_header(1); w.uint(1); w.nil(); }), FabricLinkState::down);
  EXPECT_EQ(state_of([](Writer& w) { w.map_header(1); w.str("down"); w.uint(1); }),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(state_of([](Writer& w) { w.str("Down"); }),
            "unknown variant `Down`, expected one of `up`, `down`, `unknown`");
  EXPECT_EQ(state_of([](Writer& w) { w.uint(1); }), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(state_of([](Writer& w) { w.map_header(1); w.uint(3); w.nil(); }),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(state_of([](Writer& w) { w.map_header(2); w.str("up"); w.nil(); w.str("down"); w.nil(); }),
            "invalid value: map, expected map with a single key");
}

TEST(FabricProbe, MessagePackForms) {
  EXPECT_EQ(hex(msgpack::encode_to_bytes(FabricProbe::tcp())), "81 a1 74 a3 74 63 70");
  EXPECT_EQ(hex(msgpack::encode_to_bytes(FabricProbe::http("/h"))),
            "82 a1 74 a4 68 74 74 70 a4 70 61 74 68 a2 2f 68");
  for (const auto& probe : {FabricProbe::tcp(), FabricProbe::http("/health"), FabricProbe::postgres(),
                            FabricProbe::redis()}) {
    EXPECT_EQ(round_trip(probe), probe);
  }
  struct Case {
    std::function<void(Writer&)> write;
    const char* outcome;  // "(ok) kind path"
  } cases[] = {
      {[](Writer& w) { w.map_header(2); w.str("path"); w.str("/x"); w.str("t"); w.str("http"); }, "http /x"},
      {[](Writer& w) { w.map_header(2); w.str("t"); w.str("tcp"); w.str("path"); w.str("/x"); }, "tcp "},
      {[](Writer& w) { w.array_header(2); w.str("http"); w.str("/y"); }, "http /y"},
      {[](Writer& w) { w.array_header(1); w.str("redis"); }, "redis "},
      {[](Writer& w) { w.map_header(2); w.bin("t"); w.uint(1); w.uint(0); w.str("/z"); }, "http /z"},
      {[](Writer& w) { w.array_header(2); w.str("tcp"); w.nil(); },
       "invalid length 1, expected 0 elements in sequence"},
      {[](Writer& w) { w.map_header(1); w.str("t"); w.uint(4); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {[](Writer& w) { w.map_header(1); w.str("t"); w.uint_width(1, 16); },
       "invalid type: integer `1`, expected variant identifier"},
      {[](Writer& w) { w.map_header(1); w.str("t"); w.str("http"); }, "missing field `path`"},
      {[](Writer& w) { w.array_header(1); w.str("http"); },
       "invalid length 0, expected struct variant FabricProbe::Http with 1 element"},
      {[](Writer& w) { w.array_header(3); w.str("http"); w.str("/a"); w.str("/b"); },
       "invalid length 2, expected 1 element in sequence"},
      {[](Writer& w) {
         w.map_header(3); w.str("t"); w.str("http"); w.str("path"); w.str("/a"); w.str("path"); w.str("/b");
       }, "duplicate field `path`"},
      {[](Writer& w) { w.map_header(0); }, "missing field `t`"},
      {[](Writer& w) { w.array_header(0); }, "missing field `t`"},
      {[](Writer& w) { w.map_header(2); w.str("t"); w.str("tcp"); w.str("t"); w.str("tcp"); },
       "duplicate field `t`"},
      {[](Writer& w) { w.str("tcp"); },
       "invalid type: string \"tcp\", expected internally tagged enum FabricProbe"},
      {[](Writer& w) { w.map_header(1); w.str("t"); w.str("udp"); },
       "unknown variant `udp`, expected one of `tcp`, `http`, `postgres`, `redis`"},
      {[](Writer& w) { w.map_header(2); w.str("t"); w.str("http"); w.nil(); w.str("/a"); },
       "invalid type: unit value, expected field identifier"},
  };
  for (const auto& c : cases) {
    auto got = msgpack::decode_payload<FabricProbe>(build(c.write));
    std::string outcome =
        got ? std::string(kFabricProbeTags[static_cast<int>(got->kind)]) + " " + got->path
            : got.error().text;
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(FabricProbe, JsonForms) {
  EXPECT_EQ(msgpack::to_json(FabricProbe::http("/h")), R"({"t":"http","path":"/h"})");
  EXPECT_EQ(msgpack::to_json(FabricProbe::postgres()), R"({"t":"postgres"})");
  struct Case {
    const char* json;
    const char* outcome;
  } cases[] = {
      {R"({"path":"/p","t":"http"})", "http /p"},
      {R"({"t":"redis","extra":1})", "redis "},
      {R"(["http","/q"])", "http /q"},
      {R"({"t":1,"path":"/p"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"t":"http"})", "missing field `path`"},
      {R"({})", "missing field `t`"},
      {R"([])", "missing field `t`"},
      {R"("tcp")", "invalid type: string \"tcp\", expected internally tagged enum FabricProbe"},
      {R"(null)", "invalid type: unit value, expected internally tagged enum FabricProbe"},
      {R"({"t":"ftp"})", "unknown variant `ftp`, expected one of `tcp`, `http`, `postgres`, `redis`"},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    auto got = probe_from_json(*value);
    std::string outcome =
        got ? std::string(kFabricProbeTags[static_cast<int>(got->kind)]) + " " + got->path : got.error();
    EXPECT_EQ(outcome, c.outcome) << c.json;
  }
}

TEST(FabricService, Forms) {
  FabricService service{"db", FabricProbe::postgres(), true};
  EXPECT_EQ(round_trip(service), service);
  EXPECT_EQ(msgpack::encode_to_bytes(service)[0], 0x83);
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) {
              w.map_header(2); w.str("name"); w.str("db"); w.str("probe"); msgpack::encode(w, FabricProbe::tcp());
            })),
            "missing field `required`");
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) {
              w.array_header(3); w.str("db"); msgpack::encode(w, FabricProbe::tcp()); w.uint(1);
            })),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) { w.array_header(2); w.str("db"); w.nil(); })),
            "invalid type: unit value, expected internally tagged enum FabricProbe");
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) { w.array_header(1); w.str("db"); })),
            "invalid length 1, expected struct FabricService with 3 elements");
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) {
              w.array_header(4); w.str("db"); msgpack::encode(w, FabricProbe::tcp()); w.boolean(true); w.nil();
            })),
            "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(read_outcome<FabricService>(build([](Writer& w) { w.boolean(true); })),
            "invalid type: boolean `true`, expected struct FabricService");
}

TEST(RepoLoad, Forms) {
  repo::RepoLoad load{"github.com/a/b", 1, 3, 1700000000000};
  EXPECT_EQ(round_trip(load), load);
  EXPECT_EQ(msgpack::encode_to_bytes(load)[0], 0x84);
  EXPECT_EQ(msgpack::to_json(load),
            R"({"ident":"github.com/a/b","running":1,"queued":3,"since_ms":1700000000000})");
  auto by_numbers = build([](Writer& w) {
    w.map_header(5); w.uint(3); w.uint(1700000000000); w.uint(2); w.uint(3); w.str("x"); w.nil();
    w.uint(0); w.str("github.com/a/b"); w.uint(1); w.uint(1);
  });
  EXPECT_EQ(read_ok<repo::RepoLoad>(by_numbers), load);
  struct Case {
    std::function<void(Writer&)> write;
    const char* outcome;
  } cases[] = {
      {[](Writer& w) {
         w.map_header(3); w.str("ident"); w.str("r"); w.str("running"); w.uint(0); w.str("queued"); w.uint(0);
       }, "missing field `since_ms`"},
      {[](Writer& w) { w.map_header(1); w.str("running"); w.uint(0); }, "missing field `ident`"},
      {[](Writer& w) { w.array_header(3); w.str("r"); w.uint(0); w.uint(0); },
       "invalid length 3, expected struct RepoLoad with 4 elements"},
      {[](Writer& w) { w.array_header(5); w.str("r"); w.uint(0); w.uint(0); w.uint(0); w.uint(0); },
       "invalid length 5, expected 4 elements in sequence"},
      {[](Writer& w) { w.array_header(4); w.str("r"); w.uint(1ull << 32); w.uint(0); w.uint(0); },
       "invalid value: integer `4294967296`, expected u32"},
      {[](Writer& w) { w.array_header(4); w.str("r"); w.uint(0); w.sint(-1); w.uint(0); },
       "invalid value: integer `-1`, expected u32"},
      {[](Writer& w) { w.array_header(4); w.str("r"); w.uint(0); w.uint(0); w.nil(); },
       "invalid type: unit value, expected u64"},
      {[](Writer& w) { w.nil(); }, "invalid type: unit value, expected struct RepoLoad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<repo::RepoLoad>(build(c.write)), c.outcome);
  }
}

}  // namespace
}  // namespace merovane::proto::fabric
