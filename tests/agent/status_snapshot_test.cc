/*
 * Checks the JSON text made from a worker's runtime record and the way that text reaches disk. One
 * test builds the record in memory and compares the text, one puts ready-made text through the
 * free write function on good and bad targets, and one writes through RuntimeSnapshotFile, where a
 * stop record has to outlast later writes. The tests that touch disk each work in their own
 * temporary directory and read the result back.
 */
#include "agent/serve/status_snapshot.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

TEST(StatusSnapshot, KeysInByteOrderAndNullVeto) {
  WorkerRuntimeSnapshot s;
  s.presence = "Absent";
  s.reasons = {"signals warming up"};
  s.ts = 1700000000;
  s.version = "0.3.10";
  // The whole text is compared, so fields left at their defaults count too: with nothing in them,
  // drain and veto come out as null while fabric and queued stay empty arrays.
  EXPECT_EQ(snapshot_json(s),
            "{\"claimable\":false,\"daemon\":\"serving\",\"degraded\":false,\"drain\":null,"
            "\"fabric\":[],\"hard_gate\":false,\"jobs_running\":0,"
            "\"presence\":\"Absent\",\"queued\":[],\"queued_jobs\":0,"
            "\"reasons\":[\"signals warming up\"],\"schema\":1,"
            "\"ts\":1700000000,\"version\":\"0.3.10\",\"veto\":null}");
  s.veto = "worker-local switch: off - set at this machine, and no client can lift it: `merovaned "
           "resume` at the worker does";
  // The entry is JSON already and goes in as an object, with no quotes or escapes around it.
  s.fabric_json = {"{\"name\":\"pg\"}"};
  s.jobs_running = 2;
  s.drain = {"member bob", "client member carol"};
  s.hard_gate = true;
  std::string j = snapshot_json(s);
  EXPECT_NE(j.find("\"drain\":[\"member bob\",\"client member carol\"],\"fabric\""),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"hard_gate\":true,\"jobs_running\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"fabric\":[{\"name\":\"pg\"}]"), std::string::npos);
  EXPECT_NE(j.find("\"veto\":\"worker-local switch: off"), std::string::npos);
  // The initialisers run job, pool, position, ahead, but the keys come out in byte order.
  // queued_jobs is written as set, 3 here beside two entries, not counted from the list.
  s.queued = {{"j2", "hello", 1, "j1"}, {"j3", "hello", 2, std::nullopt}};
  s.queued_jobs = 3;
  j = snapshot_json(s);
  EXPECT_NE(j.find("\"queued\":[{\"ahead\":\"j1\",\"job\":\"j2\",\"pool\":\"hello\","
                   "\"position\":1},{\"ahead\":null,\"job\":\"j3\",\"pool\":\"hello\","
                   "\"position\":2}],\"queued_jobs\":3,\"reasons\""),
            std::string::npos)
      << j;
}

TEST(StatusSnapshot, ReplacesTheFileWholeAndOwnerOnly) {
  merovane::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  auto path = dir / "worker_runtime.json";
  {
    std::ofstream leftover(path.string() + ".tmp");
    leftover << "partial garbage that is longer than the snapshot";
  }
  ::chmod((path.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(write_runtime_snapshot(path, "{\"a\":1}").has_value());
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file at the old fixed temporary name is someone else's: never opened, never removed, and
  // the write leaves no temporary of its own behind.
  EXPECT_EQ(merovane::testing::slurp(path.string() + ".tmp"),
            "partial garbage that is longer than the snapshot");
  // The two entries are the snapshot and the planted leftover.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
  // Failures come back to the caller, which logs them.
  auto missing = write_runtime_snapshot(dir / "missing" / "worker_runtime.json", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().call, "open");
  // The inner directory makes the target non-empty. A temporary can still be made beside it, so
  // the failure shows at the rename and not at the open.
  std::filesystem::create_directories(dir / "taken" / "held");  // a directory in the file's place
  auto taken = write_runtime_snapshot(dir / "taken", "{}");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().call, "rename");
  std::filesystem::remove_all(dir);
}

TEST(StatusSnapshot, StoppedKeepsTheLastSnapshotAndNoLaterTickWritesOverIt) {
  merovane::testing::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "worker_runtime.json";
  RuntimeSnapshotFile file(path);
  WorkerRuntimeSnapshot s;
  s.daemon = RunPhase::kDraining;
  s.jobs_running = 1;
  s.presence = "Passive";
  s.ts = 5;
  s.version = "0.3.10";
  ASSERT_TRUE(file.write(s).has_value());
  EXPECT_NE(merovane::testing::slurp(path).find("\"daemon\":\"draining\""), std::string::npos);
  ASSERT_TRUE(file.write_stopped(std::chrono::seconds(1), 0));
  s.daemon = RunPhase::kServing;
  s.ts = 6;
  // Success comes back although the stop record stays: a late tick sees no error, and only the
  // file's content tells that its write changed nothing.
  ASSERT_TRUE(file.write(s).has_value());
  const std::string last = merovane::testing::slurp(path);
  EXPECT_NE(last.find("\"daemon\":\"stopped\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"presence\":\"Passive\""), std::string::npos) << last;
  // What ran at the stop, not at the last pass.
  EXPECT_NE(last.find("\"jobs_running\":0,"), std::string::npos) << last;
  // The stop record keeps the presence of the last write but not its time.
  EXPECT_EQ(last.find("\"ts\":5,"), std::string::npos) << last;
}

}  // namespace
}  // namespace merovane::agent::serve
