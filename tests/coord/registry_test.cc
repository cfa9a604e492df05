// The registry watcher over workers.toml: which rows are linked, which edits relink, which are
// delivered to the running link, and what an unreadable or empty roster does. The links run
// against the scripted peer.
#include "coord/registry.h"

#include <gtest/gtest.h>

#include "coord/roster_rows.h"
#include "core/log/capture.h"
#include "tests/coord/coord_harness.h"

namespace merovane::coord::testing {
namespace {

using core::config::WorkerEntry;

// Writes a workers.toml, runs watcher passes by hand and checks the outcome in the linked ids, the
// live map and the captured log. Each step is write_roster, then pass, which loads the file and
// hands the result, error included, to the watcher. The linked ids can be read right after a pass,
// but the links run on their own against peer processes, so what a peer causes is awaited with
// eventually. The later tests need no watcher and check the duplicate rule, the two row keys and
// the roster cache directly.
constexpr const char* kPruned = "link pruned (removed, disabled, or a different machine)";
// Both texts must match the watcher's messages word for word. If the wording drifted, the tests
// expecting a count of 0 would pass without checking anything.
constexpr const char* kKept = "link kept across a row change (config delivered to the running link)";

// Counts the lines containing the text, for one worker or, with no name, for all. The name is
// matched as a JSON field with its closing quote, so "w1" does not count lines of "w10"; this
// relies on the capture being in JSON.
std::size_t count_lines(const core::telemetry::ScopedCapture& cap, const std::string& text,
                        const std::string& worker = "") {
  std::size_t n = 0;
  for (const auto& l : cap.lines()) {
    if (l.find(text) != std::string::npos &&
        (worker.empty() || l.find("\"worker\":\"" + worker + "\"") != std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// Writes optional fields only when set and flags only when they differ from the default. Values go
// in unescaped, so they must hold no quotes or backslashes. Role, machine_key and pool are among
// the fields not written: a test that edits those through the file must add them here first.
std::string toml_row(const WorkerEntry& r) {
  std::string s = "[[worker]]\nid = \"" + r.id + "\"\ntransport = \"" + r.transport + "\"\n";
  if (r.host) s += "host = \"" + *r.host + "\"\n";
  if (r.merovaned) s += "merovaned = \"" + *r.merovaned + "\"\n";
  if (r.home) s += "home = \"" + *r.home + "\"\n";
  if (r.port) s += "port = " + std::to_string(*r.port) + "\n";
  if (!r.enabled) s += "enabled = false\n";
  if (r.provisional) s += "provisional = true\n";
  return s;
}

class RegistryTest : public CoordTest {
 protected:
  RegistryTest() : cap_("merovane_coordinator=info", /*json=*/true) {
    watcher_ = std::make_unique<RegistryWatcher>(rt_.executor(), ctx_);
  }
  // Ends the watcher while the capture and the base fixture's context, map and runtime are still
  // there.
  ~RegistryTest() override { watcher_.reset(); }

  void write_roster(const std::vector<WorkerEntry>& rows) {
    std::string text = "schema = 1\n";
    for (const auto& r : rows) text += toml_row(r);
    merovane::testing::write_text(ctx_->paths.workers_toml(), text);
  }
  // Passes the load result on unopened, so a file that does not parse reaches the watcher as an
  // error rather than as an empty list.
  void pass() { watcher_->apply(core::config::load_workers(ctx_->paths)); }
  bool up(const std::string& id) {
    return eventually([&] { return map_.is_up(id); });
  }

  core::telemetry::ScopedCapture cap_;
  std::unique_ptr<RegistryWatcher> watcher_;
};

TEST_F(RegistryTest, ANewRowIsLinkedInOnePass) {
  write_roster({peer_row("w1", peer_home("h1", "beat"))});
  pass();
  EXPECT_EQ(watcher_->linked(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(up("w1"));
  // Neither value is in the roster row, so both must have come from the peer over the link.
  EXPECT_EQ(map_.get("w1")->build, "9.9.9-peer");
  EXPECT_EQ(map_.get("w1")->os, "peer-os");
}

TEST_F(RegistryTest, DisabledProvisionalOrDeletedRowsArePruned) {
  struct Case {
    const char* name;
    std::function<std::vector<WorkerEntry>(WorkerEntry)> edit;
  };
  const Case cases[] = {
      {"disabled", [](WorkerEntry r) { r.enabled = false; return std::vector<WorkerEntry>{r}; }},
      {"provisional",
       [](WorkerEntry r) { r.provisional = true; return std::vector<WorkerEntry>{r}; }},
      {"deleted", [](WorkerEntry) { return std::vector<WorkerEntry>{}; }},
  };
  for (const auto& c : cases) {
    const fs::path home = peer_home(std::string("h-") + c.name, "beat");
    const WorkerEntry row = peer_row(std::string("w-") + c.name, home);
    write_roster({row});
    pass();
    // The entry has to exist before the edit, or its absence afterwards would prove nothing.
    ASSERT_TRUE(up(row.id)) << c.name;
    const auto before = count_lines(cap_, kPruned, row.id);
    write_roster(c.edit(row));
    pass();
    EXPECT_TRUE(watcher_->linked().empty()) << c.name;
    EXPECT_FALSE(map_.get(row.id)) << c.name;
    EXPECT_EQ(count_lines(cap_, kPruned, row.id), before + 1) << c.name;
    // The aborted link's relay child is gone, and it recorded no link end.
    const auto pids = peer_pids(home);
    ASSERT_EQ(pids.size(), 1u) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(pids[0]); })) << c.name;
    EXPECT_EQ(count_lines(cap_, "mirror link down", row.id), 0u) << c.name;
    // Looked up again once the child is gone: a late link end would have created a bare down entry
    // for the removed worker.
    EXPECT_FALSE(map_.get(row.id)) << c.name;
  }
}

TEST_F(RegistryTest, ANewHostRelinks) {
  // Both dials use this one home, so its pid list gathers the peer of the old link and that of the
  // new one.
  const fs::path home = peer_home("h1", "beat");
  WorkerEntry row = peer_row("w1", home);
  row.host = "alpha";
  write_roster({row});
  pass();
  ASSERT_TRUE(up("w1"));
  row.host = "beta";
  write_roster({row});
  pass();
  // One prune and a single linked id after the same pass: the old link was ended and its
  // replacement started together.
  EXPECT_EQ(count_lines(cap_, kPruned, "w1"), 1u);
  EXPECT_EQ(watcher_->linked(), std::vector<std::string>{"w1"});
  EXPECT_TRUE(eventually([&] { return peer_pids(home).size() == 2; }));
  EXPECT_TRUE(up("w1"));
}

TEST_F(RegistryTest, ANewHomeOrPortIsDeliveredAndUsedAtTheNextDial) {
  // The first home's peer closes at once, so the link redials again and again.
  const fs::path first = peer_home("h1", "close");
  const fs::path second = peer_home("h2", "beat");
  WorkerEntry row = peer_row("w1", first);
  write_roster({row});
  pass();
  // Waits for a first dial, so that the edits below reach a link that is already running.
  ASSERT_TRUE(eventually([&] { return !peer_pids(first).empty(); }));

  row.port = 2222;
  write_roster({row});
  pass();
  // A port change alone is delivered without pruning; the count goes to 2 with the home change
  // below.
  EXPECT_EQ(count_lines(cap_, kKept, "w1"), 1u);

  row.home = second.string();
  write_roster({row});
  pass();
  EXPECT_EQ(count_lines(cap_, kKept, "w1"), 2u);
  EXPECT_EQ(count_lines(cap_, kPruned, "w1"), 0u);
  // Only the second home's peer can bring the worker up, since the first one closes during the
  // handshake. Being up therefore proves that the redial used the delivered home.
  EXPECT_TRUE(up("w1"));
  EXPECT_EQ(peer_pids(second).size(), 1u);

  // The same row again delivers nothing.
  pass();
  EXPECT_EQ(count_lines(cap_, kKept, "w1"), 2u);
}

TEST_F(RegistryTest, AnUnreadableRosterKeepsLinksAndAnEmptyOnePrunesAll) {
  write_roster({peer_row("w1", peer_home("h1", "beat")), peer_row("w2", peer_home("h2", "beat"))});
  pass();
  ASSERT_TRUE(up("w1"));
  ASSERT_TRUE(up("w2"));
  // The table header is never closed, so the file fails to parse; a failed load must not be taken
  // for a roster without workers.
  merovane::testing::write_text(ctx_->paths.workers_toml(), "schema = 1\n[[worker\n");
  pass();
  EXPECT_EQ(watcher_->linked(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(count_lines(cap_, kPruned), 0u);
  // This file parses and has no rows, which is a real instruction to drop both links, hence two
  // prune lines.
  merovane::testing::write_text(ctx_->paths.workers_toml(), "schema = 1\n");
  pass();
  EXPECT_TRUE(watcher_->linked().empty());
  EXPECT_EQ(count_lines(cap_, kPruned), 2u);
  EXPECT_TRUE(map_.copy().empty());
}

// A roster that does not load is told in the log, with the error, once per fault: a user who
// broke the file sees why no link changes, and passes every few seconds do not repeat it.
TEST_F(RegistryTest, AnUnreadableRosterIsLoggedOnceWithItsError) {
  constexpr const char* kUnreadable = "workers.toml cannot be read - every link stays as it was";
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& l : cap_.lines()) {
      if (l.find(kUnreadable) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  merovane::testing::write_text(ctx_->paths.workers_toml(), "schema = 1\n[[worker\n");
  const auto error = core::config::load_workers(ctx_->paths);
  // The result converts to false when it holds an error; the text of that error is compared with
  // the log below.
  ASSERT_FALSE(error);
  pass();
  pass();
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("\"level\":\"WARN\""), std::string::npos) << warnings()[0];
  // A short piece from the start is enough to recognise the error; a longer one could contain
  // quotes or line breaks, which JSON writes differently.
  EXPECT_NE(warnings()[0].find(error.error().text().substr(0, 20)), std::string::npos)
      << warnings()[0] << "\n" << error.error().text();
  // Mended, then broken again: said again.
  merovane::testing::write_text(ctx_->paths.workers_toml(), "schema = 1\n");
  // A pass that loads ends the fault. The text broken again below is the same as before, so the
  // second warning is due to the mend in between and not to a different error.
  pass();
  merovane::testing::write_text(ctx_->paths.workers_toml(), "schema = 1\n[[worker\n");
  pass();
  EXPECT_EQ(warnings().size(), 2u);
}

TEST_F(RegistryTest, ADuplicateIdPairStaysLinkedAcrossPasses) {
  WorkerEntry a = peer_row("w1", peer_home("h1", "beat"));
  a.host = "alpha";
  WorkerEntry b = peer_row("w1", peer_home("h2", "beat"));
  b.host = "beta";
  write_roster({a, b});
  // Repeated passes would show a link being swapped between the two hosts; no prune may appear,
  // while the duplicate warning comes once per pass, three in all.
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(watcher_->linked(), std::vector<std::string>{"w1"});
  EXPECT_EQ(count_lines(cap_, kPruned), 0u);
  EXPECT_EQ(count_lines(cap_, "names a worker more than once"), 3u);
  EXPECT_TRUE(up("w1"));
  // The last row wins.
  EXPECT_TRUE(peer_pids(tmp_ / "h1").empty());
}

TEST(RosterRowsTest, LastRowOfAnIdWinsInFileOrder) {
  auto row = [](std::string id, std::string host) {
    WorkerEntry r;
    r.id = std::move(id);
    r.transport = "ssh";
    r.host = std::move(host);
    return r;
  };
  // The last rows are c with 4, b with 5 and a with 6, and they keep that order in the result. An
  // id is listed once among the duplicates, even "a" with its three rows.
  DedupedRows d = dedupe_rows({row("a", "1"), row("b", "2"), row("a", "3"), row("c", "4"),
                               row("b", "5"), row("a", "6")});
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[0].id, "c");
  EXPECT_EQ(d.rows[1].id, "b");
  EXPECT_EQ(d.rows[1].host, "5");
  EXPECT_EQ(d.rows[2].host, "6");
  EXPECT_EQ(d.duplicates, (std::vector<std::string>{"a", "b"}));
}

TEST(RegistryKeysTest, WhichFieldsMeanAnotherMachineAndWhichAreSettings) {
  WorkerEntry base;
  base.id = "w1";
  base.transport = "ssh";
  base.host = "h";
  struct Case {
    const char* field;
    std::function<void(WorkerEntry&)> edit;
    // True when the edit must change identity_key, meaning another machine; config is the same for
    // config_key, meaning new settings for the same one. Fabric and pool change neither key.
    bool identity;
    bool config;
  };
  const Case cases[] = {
      {"host", [](WorkerEntry& r) { r.host = "other"; }, true, false},
      {"transport", [](WorkerEntry& r) { r.transport = "exec"; }, true, false},
      {"role", [](WorkerEntry& r) { r.role = "gate"; }, true, false},
      {"machine_key", [](WorkerEntry& r) { r.machine_key = "k"; }, true, false},
      {"home", [](WorkerEntry& r) { r.home = "/x"; }, false, true},
      {"merovaned", [](WorkerEntry& r) { r.merovaned = "/m"; }, false, true},
      {"remote_merovaned", [](WorkerEntry& r) { r.remote_merovaned = "/r"; }, false, true},
      {"port", [](WorkerEntry& r) { r.port = 2200; }, false, true},
      {"proxy_jump", [](WorkerEntry& r) { r.proxy_jump = "jump"; }, false, true},
      {"platform", [](WorkerEntry& r) { r.platform = core::config::Platform::Linux; }, false, true},
      {"fabric", [](WorkerEntry& r) { r.fabric = true; }, false, false},
      {"pool", [](WorkerEntry& r) { r.pool = "p"; }, false, false},
  };
  for (const auto& c : cases) {
    WorkerEntry r = base;
    c.edit(r);
    EXPECT_EQ(identity_key(r) != identity_key(base), c.identity) << c.field;
    EXPECT_EQ(config_key(r) != config_key(base), c.config) << c.field;
  }
  // The parts are transport, host, role and machine key. The base row sets no role or machine key,
  // so "worker" and "-" stand in for them.
  EXPECT_EQ(identity_key(base), "ssh|h|worker|-");
}

}  // namespace
}  // namespace merovane::coord::testing

namespace merovane::coord::testing {
namespace {

TEST(RosterCacheTest, AChangedFileIsReadAgainEvenWithinOneSecond) {
  TempDir tmp;
  const core::paths::Paths paths{tmp.path(), tmp / "state", tmp / "logs", tmp / "run"};
  auto roster = roster_file(paths);
  // Returns the result by value, so the rows held in first stay as they were when the file is read
  // again.
  auto load = [&] { return *roster->get(); };
  auto none = load();
  ASSERT_TRUE(none);
  // A file that does not exist is an empty roster, not an error.
  EXPECT_TRUE(none->empty());
  const std::string a = "schema = 1\n[[worker]]\nid = \"aa\"\ntransport = \"ssh\"\nhost = \"h\"\n";
  // Differs from the first text only in the id and has the same length, so the file size cannot
  // reveal the change.
  const std::string b = "schema = 1\n[[worker]]\nid = \"bb\"\ntransport = \"ssh\"\nhost = \"h\"\n";
  merovane::testing::write_text(paths.workers_toml(), a);
  auto first = load();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].id, "aa");
  // Same size, written at once: the timestamp may not have moved, the rows must.
  merovane::testing::write_text(paths.workers_toml(), b);
  auto second = load();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].id, "bb");
  merovane::testing::write_text(paths.workers_toml(), "schema = 1\n[[worker\n");
  EXPECT_FALSE(load());
  // Removing the broken file leads back to the empty roster: neither the error nor the earlier
  // rows may linger.
  std::filesystem::remove(paths.workers_toml());
  auto gone = load();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

}  // namespace
}  // namespace merovane::coord::testing
