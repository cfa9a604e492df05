/*
 * Checks how service offers kept by repository in fabric-offers.json are read, merged and written
 * back. Text goes through load_offers or parse_offers into a FabricOffers value, and
 * union_services_at folds its repositories into one list with a single entry per service name,
 * leaving out expired offers and logging expiries and conflicts. Other tests take one declaration
 * further: splitting its address, deciding whether a host is allowed, and giving its JSON and wire
 * forms. The expiry cases pass the time in, so they do not depend on the real clock.
 */
#include "core/fabric_offers.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/capture.h"
#include "tests/support/temp_dir.h"

namespace merovane::core::fabric {
namespace {

namespace fs = std::filesystem;
using proto::fabric::FabricProbe;
using telemetry::ScopedCapture;

// With the last two arguments left out this gives an optional service with a TCP probe, so the
// tables below spell out only what differs from that.
ServiceDecl decl(std::string name, std::string air, FabricProbe probe = FabricProbe::tcp(),
                 bool required = false) {
  return ServiceDecl{std::move(name), std::move(air), std::move(probe), required};
}

using merovane::testing::TempDir;

TEST(FabricOffersTest, LoadFromHome) {
  TempDir t;
  paths::Paths p{t.path(), t.path() / "s", t.path() / "l", t.path() / "r"};
  // No file has been written yet: a missing file reads as empty offers, not as an error.
  EXPECT_EQ(load_offers(p), FabricOffers{});
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // load_offers reads the file.
  std::ofstream(t.path() / "fabric-offers.json")
      << R"({"schema":1,"repos":{"app":[{"name":"pg","air":":5432","probe":{"t":"postgres"},"required":true}]},"recorded":{"app":5}})";
  FabricOffers want;
  want.schema = 1;
  want.repos["app"] = {decl("pg", ":5432", FabricProbe::postgres(), true)};
  want.recorded["app"] = 5;
  EXPECT_EQ(load_offers(p), want);
}

TEST(FabricOffersTest, FileForms) {
  // Shared by several cases below, so that they differ only in the text around a declaration known
  // to parse.
  const std::string good_decl =
      R"({"name":"web","air":"localhost:8080","probe":{"t":"http","path":"/health"},"required":false})";
  FabricOffers web;
  web.repos["r"] = {decl("web", "localhost:8080", FabricProbe::http("/health"))};

  // Bad input has no error result: it comes back as empty offers. The number cases sit at the
  // edges of an unsigned 64-bit value: -1, 1.5 and 18446744073709551616, which is 2^64 and so one
  // too big. A repeated repository name is accepted, while a repeated key inside a declaration is
  // not.
  struct Case {
    const char* label;
    std::string text;
    FabricOffers want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"only schema", R"({"schema":7})", FabricOffers{7, {}, {}}},
      {"whitespace around", " \n{\"repos\":{\"r\":[" + good_decl + "]}}\n ", web},
      {"extra keys ignored",
       R"({"x":1,"repos":{"r":[{"name":"web","air":"localhost:8080","probe":{"t":"http","path":"/health"},"required":false,"extra":[1]}]}})",
       web},
      {"array forms", R"([0, {"r":[["web","localhost:8080",{"t":"http","path":"/health"},false]]}])",
       web},
      {"repeated repo keeps the later",
       R"({"repos":{"r":[],"r":[)" + good_decl + "]}}", web},
      {"missing required", R"({"repos":{"r":[{"name":"a","air":":1","probe":{"t":"tcp"}}]}})", {}},
      {"bad probe kind", R"({"repos":{"r":[{"name":"a","air":":1","probe":{"t":"udp"},"required":true}]}})", {}},
      {"required not bool", R"({"repos":{"r":[{"name":"a","air":":1","probe":{"t":"tcp"},"required":1}]}})", {}},
      {"recorded negative", R"({"repos":{},"recorded":{"r":-1}})", {}},
      {"recorded float", R"({"recorded":{"r":1.5}})", {}},
      {"recorded too big", R"({"recorded":{"r":18446744073709551616}})", {}},
      {"duplicate top key", R"({"repos":{},"repos":{}})", {}},
      {"duplicate decl key", R"({"repos":{"r":[{"name":"a","name":"b","air":":1","probe":{"t":"tcp"},"required":true}]}})", {}},
      {"decl array of three", R"({"repos":{"r":[["a",":1",{"t":"tcp"}]]}})", {}},
      {"decl array of five", R"({"repos":{"r":[["a",":1",{"t":"tcp"},true,1]]}})", {}},
      {"offers array of four", R"([0,{},{},1])", {}},
      {"trailing garbage", "{} x", {}},
      {"not json", "schema = 1", {}},
      {"not utf8", "{\"repos\":{\"\xff\":[]}}", {}},
      {"repos not object", R"({"repos":[]})", {}},
      {"top level string", R"("x")", {}},
  };
  // The whole value is compared, so one bad declaration must take its repository with it: "missing
  // required" expects no "r" key at all, not "r" with an empty list.
  for (const auto& c : cases) EXPECT_EQ(parse_offers(c.text), c.want) << c.label;
}

TEST(FabricOffersTest, UnionOrderConflictsAndExpiry) {
  const std::uint64_t now = 10'000'000;
  FabricOffers o;
  // Declared in the file in another order: the map walks repositories by name.
  o.repos["zeta"] = {decl("pg", "db.lan:5432"), decl("cache", ":6379", FabricProbe::redis())};
  // "web" comes twice with the same air but another probe and required flag, while "pg" clashes
  // with the air that zeta gives. Only the second kind counts as a conflict.
  o.repos["alpha"] = {decl("web", ":8080"), decl("pg", ":5432", FabricProbe::postgres(), true),
                      decl("web", ":8080", FabricProbe::http("/"), true)};
  o.repos["fresh"] = {decl("fresh", ":1")};
  o.repos["stale"] = {decl("stale", ":2")};
  o.repos["future"] = {decl("future", ":3")};
  // The age limit is inclusive: an offer exactly kOfferMaxAgeSecs old stays, and one a second
  // older goes. alpha and zeta have no recorded time and do not expire.
  o.recorded["fresh"] = now - kOfferMaxAgeSecs;
  o.recorded["stale"] = now - kOfferMaxAgeSecs - 1;
  // A time ahead of the clock must count as fresh. Taken as a plain unsigned difference, now -
  // (now + 100) would wrap to a huge age and expire the offer.
  o.recorded["future"] = now + 100;

  // Must be in place before the union runs, since the log lines are part of what is checked.
  ScopedCapture cap("trace", /*json=*/true);
  auto got = union_services_at(o, now);
  std::vector<std::string> names;
  for (const auto& d : got) names.push_back(d.name);
  // The result is in order of service name, not of repository; the indexes 3 and 4 below rely on
  // this.
  EXPECT_EQ(names, (std::vector<std::string>{"cache", "fresh", "future", "pg", "web"}));
  EXPECT_EQ(got[3], decl("pg", ":5432", FabricProbe::postgres(), true));  // alpha sorts first
  EXPECT_EQ(got[4], decl("web", ":8080"));  // same air repeated: first kept, silently

  auto lines = cap.lines();
  // One line for the expired "stale" and one for the "pg" conflict; the repeated "web" adds none.
  // This has to be an ASSERT because both lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  auto conflict = nlohmann::json::parse(lines[0]);
  auto expired = nlohmann::json::parse(lines[1]);
  // Either order of the two lines is accepted; the level tells which is which.
  if (conflict["level"] != "WARN") std::swap(conflict, expired);
  EXPECT_EQ(expired["level"], "INFO");
  EXPECT_EQ(expired["message"], "fabric offer expired (>30d unrefreshed) - skipping");
  EXPECT_EQ(expired["repo"], "stale");
  EXPECT_EQ(expired["target"], "merovane_core::fabric");
  EXPECT_EQ(conflict["level"], "WARN");
  EXPECT_EQ(conflict["message"], "conflicting fabric target for one service name - keeping the first");
  EXPECT_EQ(conflict["service"], "pg");
  // The repository named is the one whose entry lost, not the one whose entry was kept.
  EXPECT_EQ(conflict["repo"], "zeta");
  EXPECT_EQ(conflict["kept"], ":5432");
  EXPECT_EQ(conflict["ignored"], "db.lan:5432");
  EXPECT_EQ(conflict["target"], "merovane_core::fabric");

  // An unusable clock expires nothing.
  auto no_clock = union_services_at(o, std::nullopt);
  // The five names from before plus "stale".
  EXPECT_EQ(no_clock.size(), 6u);
  EXPECT_TRUE(union_services_at(FabricOffers{}, now).empty());
  EXPECT_EQ(union_services(FabricOffers{}).size(), 0u);
}

TEST(FabricOffersTest, AirHostPort) {
  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  // The split is at the last colon, so "::1" gives host ":" and port 1, while "[::1]:5432" keeps
  // its brackets in the host. An empty host becomes "localhost", but a missing or empty port gives
  // no result. One leading plus is accepted, and the port must fit 16 bits: 65535 passes, 65536
  // does not, and 0 is let through.
  const std::pair<const char*, HP> cases[] = {
      {":5432", HP{{"localhost", 5432}}},
      {"db.lan", std::nullopt},
      {"db.lan:", std::nullopt},
      {"db.lan:+5432", HP{{"db.lan", 5432}}},
      {"db.lan:65535", HP{{"db.lan", 65535}}},
      {"db.lan:65536", std::nullopt},
      {"db.lan:-1", std::nullopt},
      {"db.lan:+", std::nullopt},
      {"db.lan:54 32", std::nullopt},
      {"db.lan:0", HP{{"db.lan", 0}}},
      {"[::1]:5432", HP{{"[::1]", 5432}}},
      {"::1", HP{{":", 1}}},
  };
  for (const auto& [air, want] : cases) EXPECT_EQ(decl("x", air).air_host_port(), want) << air;
}

TEST(FabricOffersTest, AirTargetAllowed) {
  const std::vector<std::string> none, lan = {"mac.lan", "LOCALHOST"};
  // These need no entry in the list. The bracketed form matters because air_host_port leaves the
  // brackets on.
  for (const char* host : {"::1", "[::1]", "localhost", "127.0.0.1"}) {
    EXPECT_TRUE(air_target_allowed(host, none)) << host;
  }
  // Case counts: "LOCALHOST" is not the built-in "localhost" and passes only when the list holds
  // it in that spelling.
  EXPECT_FALSE(air_target_allowed("LOCALHOST", none));
  EXPECT_TRUE(air_target_allowed("LOCALHOST", lan));
  EXPECT_FALSE(air_target_allowed("db.lan", none));
  EXPECT_TRUE(air_target_allowed("mac.lan", lan));
  // Hosts are compared as written, so a trailing dot makes another name.
  EXPECT_FALSE(air_target_allowed("mac.lan.", lan));
  EXPECT_FALSE(air_target_allowed("", none));
}

TEST(FabricOffersTest, AirIdIsTheSha256Prefix) {
  TempDir t;
  // Without a key file there is no id, which differs from the id of an empty file below.
  EXPECT_EQ(air_id(t.path()), std::nullopt);
  std::ofstream(t.path() / "id_ed25519.pub", std::ios::binary) << "abc";
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(air_id(t.path()), "ba7816bf8f01");
  // Opening for output truncates the file, so nothing of the earlier "abc" is hashed.
  std::ofstream(t.path() / "id_ed25519.pub", std::ios::binary) << "";
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  EXPECT_EQ(air_id(t.path()), "e3b0c44298fc");
  std::ofstream(t.path() / "id_ed25519.pub", std::ios::binary) << "abc\n";
  EXPECT_NE(air_id(t.path()), "ba7816bf8f01");  // the bytes as stored, line end included
}

TEST(FabricOffersTest, JsonFormsAndWire) {
  std::vector<ServiceDecl> decls = {decl("pg", ":5432", FabricProbe::postgres(), true),
                                    decl("web", "h:80", FabricProbe::http("/a\"b"))};
  EXPECT_EQ(services_json({}), "[]");
  // The text is compared exactly, so key order, the lack of spaces and the escaped quote in the
  // path are all fixed here.
  EXPECT_EQ(services_json(decls),
            R"([{"name":"pg","air":":5432","probe":{"t":"postgres"},"required":true},)"
            R"({"name":"web","air":"h:80","probe":{"t":"http","path":"/a\"b"},"required":false}])");
  auto wire = decls[1].to_wire();
  EXPECT_EQ(wire.name, "web");
  EXPECT_EQ(wire.probe, FabricProbe::http("/a\"b"));
  EXPECT_FALSE(wire.required);
  // What the writer gives, the reader takes back.
  FabricOffers o;
  o.repos["r"] = decls;
  // Neither side sets a schema or recorded times, so equality rests on the declarations alone,
  // including the quote that was escaped on the way out.
  EXPECT_EQ(parse_offers(R"({"repos":{"r":)" + services_json(decls) + "}}"), o);
}

}  // namespace
}  // namespace merovane::core::fabric
