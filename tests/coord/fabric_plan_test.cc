// Which rows carry fabric, which edits restart a fabric worker, and which offered services may
// be forwarded.
#include <functional>

#include <gtest/gtest.h>

#include "coord/fabric_plan.h"

namespace merovane::coord {
namespace {

using core::config::WorkerEntry;

// The baseline meets every condition for fabric. Each case then edits one field, so a different
// result can only come from that field.
WorkerEntry fabric_row(std::string id = "w1") {
  WorkerEntry r;
  r.id = std::move(id);
  r.transport = "ssh";
  r.host = "w1.example.org";
  r.fabric = true;
  return r;
}

TEST(FabricPlanTest, WhichRowsQualify) {
  struct Case {
    const char* name;
    std::function<void(WorkerEntry&)> edit;
    bool qualifies;
  };
  const Case cases[] = {
      {"ssh worker with fabric", [](WorkerEntry&) {}, true},
      {"without a host (qualifies, never started)", [](WorkerEntry& r) { r.host.reset(); }, true},
      {"fabric absent", [](WorkerEntry& r) { r.fabric.reset(); }, false},
      {"fabric false", [](WorkerEntry& r) { r.fabric = false; }, false},
      {"disabled", [](WorkerEntry& r) { r.enabled = false; }, false},
      {"provisional", [](WorkerEntry& r) { r.provisional = true; }, false},
      {"exec row", [](WorkerEntry& r) { r.transport = "exec"; }, false},
      {"another role", [](WorkerEntry& r) { r.role = "builder"; }, false},
  };
  for (const auto& c : cases) {
    WorkerEntry r = fabric_row();
    c.edit(r);
    EXPECT_EQ(qualifies_for_fabric(r), c.qualifies) << c.name;
    // The roster-wide answer must agree with the row's own: one entry for a row that qualifies,
    // none otherwise.
    EXPECT_EQ(wanted_fabric({r}, true, "[]").size(), c.qualifies ? 1u : 0u) << c.name;
    // With the second argument false nothing is wanted, not even a row that qualifies.
    EXPECT_TRUE(wanted_fabric({r}, false, "[]").empty()) << c.name;
  }
}

TEST(FabricPlanTest, WhichEditsChangeTheKey) {
  struct Case {
    const char* name;
    std::function<void(WorkerEntry&)> edit;
    bool changes;
  };
  // The cases marked true alter where or how the worker is reached, or what it is, and must give a
  // new key. Pool, platform and lane must leave the key as it was, so that editing them does not
  // disturb a running link.
  const Case cases[] = {
      {"transport", [](WorkerEntry& r) { r.transport = "exec"; }, true},
      {"host", [](WorkerEntry& r) { r.host = "w2.example.org"; }, true},
      {"host removed", [](WorkerEntry& r) { r.host.reset(); }, true},
      {"role", [](WorkerEntry& r) { r.role = "builder"; }, true},
      {"machine key", [](WorkerEntry& r) { r.machine_key = "k"; }, true},
      {"port", [](WorkerEntry& r) { r.port = 2222; }, true},
      {"jump host", [](WorkerEntry& r) { r.proxy_jump = "bastion"; }, true},
      {"remote daemon program", [](WorkerEntry& r) { r.remote_merovaned = "/opt/m/merovaned"; },
       true},
      {"pool", [](WorkerEntry& r) { r.pool = "p"; }, false},
      {"platform", [](WorkerEntry& r) { r.platform = core::config::Platform::Linux; }, false},
      {"lane", [](WorkerEntry& r) { r.lane = 3; }, false},
  };
  const WorkerEntry base = fabric_row();
  const std::string key = fabric_key(base, "[]");
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the base, so edits do not add up and the comparison is
    // with the one base key.
    WorkerEntry r = base;
    c.edit(r);
    EXPECT_EQ(fabric_key(r, "[]") != key, c.changes) << c.name;
  }
  // The offered services are part of the key too: the same row with another service list gets
  // another key.
  EXPECT_NE(fabric_key(base, "[{\"name\":\"db\"}]"), key);
}

TEST(FabricPlanTest, TheLastRowOfAnIdWins) {
  WorkerEntry first = fabric_row("w1");
  WorkerEntry second = fabric_row("w1");
  second.fabric = false;
  // The later row replaces the earlier one even when it turns fabric off. In the opposite order
  // the id is wanted once, not twice.
  EXPECT_TRUE(wanted_fabric({first, second}, true, "[]").empty());
  EXPECT_EQ(wanted_fabric({second, first}, true, "[]").size(), 1u);
}

TEST(FabricPlanTest, OnlyLoopbackOrAllowedTargetsAreForwarded) {
  auto decl = [](std::string name, std::string air) {
    core::fabric::ServiceDecl d;
    d.name = std::move(name);
    d.air = std::move(air);
    return d;
  };
  // "web" has an empty host, which counts as loopback, and "cache" passes only because its host is
  // in `allowed`. "bad" has no port and ends up in neither list, so kept and refused together can
  // be fewer than offered.
  const std::vector<core::fabric::ServiceDecl> offered = {
      decl("db", "127.0.0.1:5432"), decl("web", ":8080"),       decl("cache", "nas.lan:6379"),
      decl("bad", "nowhere"),       decl("far", "db.example.org:5432"),
  };
  const std::vector<std::string> allowed = {"nas.lan"};
  const auto got = permitted_services(offered, allowed);
  std::vector<std::string> kept, refused;
  for (const auto& d : got.kept) kept.push_back(d.name);
  for (const auto& d : got.not_permitted) refused.push_back(d.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"db", "web", "cache"}));
  EXPECT_EQ(refused, (std::vector<std::string>{"far"}));
}

}  // namespace
}  // namespace merovane::coord
