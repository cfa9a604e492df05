// The gc loop of a real daemon with a short period: its audit lines, `[gc]` read while it runs
// (disabled, unreadable, the floor and the self cap), and no repack while a job runs. The pools
// are real git mirrors and worktrees made through the workspace library in the daemon's home.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agent/workspace/manager.h"
#include "agent/workspace/repo_upkeep.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/git_world.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using agent::workspace::WorkspaceManager;
using agent::workspace::testing::git_in;
using agent::workspace::testing::q;
using agent::workspace::testing::sh;

struct AuditEvent {
  std::string event, detail, client, job;
  bool peer_null = false;
  bool air_null = false;
};

std::vector<AuditEvent> gc_audit(const fs::path& home) {
  std::vector<AuditEvent> out;
  std::error_code ec;
  if (!fs::exists(home / "state" / "audit.log", ec)) return out;
  std::istringstream in(slurp(home / "state" / "audit.log"));
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    const std::string event = j.value("event", "");
    if (event.rfind("gc", 0) != 0) continue;
    out.push_back({event, j.value("detail", ""), j.value("client", ""), j.value("job", ""),
                   j["peer"].is_null(), j["air_id"].is_null()});
  }
  return out;
}

bool has_event(const fs::path& home, const std::string& event, const std::string& detail) {
  for (const auto& e : gc_audit(home)) {
    if (e.event == event && e.detail == detail) return true;
  }
  return false;
}

void gc_set_mtime_ago(const fs::path& p, std::int64_t age_s) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age_s;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::uint64_t packs_in(const fs::path& mirror) {
  std::uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(mirror / "objects" / "pack")) {
    if (e.path().extension() == ".pack") ++n;
  }
  return n;
}

/// A daemon home with pools made as the daemon would make them, and a developer's clone.
class ServeGc : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = WorkspaceManager::create(work(), home_.path() / "env", 1);
    git_in(dev_.path(), "init -q");
    write_text(dev_.path() / "a.txt", "a\n");
    git_in(dev_.path(), "add -A");
    git_in(dev_.path(), "commit -q -m first");
  }
  fs::path work() const { return home_.path() / "state" / "work"; }
  void config(const std::string& gc_section) {
    write_text(home_.path() / "config.toml", "schema = 1\n\n[gc]\n" + gc_section);
  }
  void pool(const std::string& name) {
    ASSERT_TRUE(agent::workspace::ensure_repo(*manager_, agent::workspace::testing::named_pool(name)));
  }
  /// `packs` pushes, each stored as a pack in the pool's mirror.
  void push_packs(const std::string& name, int packs) {
    pool(name);
    const fs::path mirror = manager_->mirror_path(name);
    git_in(mirror, "config receive.unpackLimit 1");
    for (int i = 0; i < packs; ++i) {
      write_text(dev_.path() / "n.txt", std::to_string(i) + "\n");
      git_in(dev_.path(), "add -A");
      git_in(dev_.path(), "commit -q -m step");
      git_in(dev_.path(), "push -q -f " + q(mirror) + " HEAD:refs/heads/main");
    }
  }
  void start(EnvOverrides extra = {}) {
    extra["MEROVANE_GC_PERIOD_MS"] = "100";
    extra["MEROVANE_LOG"] = "info,merovaned::serve=debug";  // each pass's end
    daemon_ = std::make_unique<Daemon>(home_.path(), std::move(extra));
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  /// The passes the loop has finished so far.
  std::size_t passes() const {
    const std::string log = daemon_->log();
    std::size_t n = 0;
    for (auto at = log.find("gc pass done"); at != std::string::npos;
         at = log.find("gc pass done", at + 1)) {
      ++n;
    }
    return n;
  }
  /// Lets the loop finish two more passes, so that one whole pass saw what the test set up before
  /// (for what must not happen).
  void let_it_run() {
    const std::size_t before = passes();
    ASSERT_TRUE(eventually([&] { return passes() >= before + 2; })) << daemon_->log();
  }

  Subreaper subreaper_;
  TempDir home_;
  TempDir dev_;
  std::shared_ptr<WorkspaceManager> manager_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeGc, RepackReapAndStandDownEachWriteTheirAuditLine) {
  push_packs("big", 9);
  pool("idle");
  gc_set_mtime_ago(manager_->mirror_path("idle"), 25 * 3600);
  write_text(work() / "big.shell-1700000000" / "x", "left\n");
  gc_set_mtime_ago(work() / "big.shell-1700000000", 7 * 3600);
  pool("young");
  write_text(work() / "young" / "target" / "out.o", "obj\n");
  // Free space is always below this floor: every pass past the first measures a collection.
  config("disk_floor_gb = 1000000\nself_cap_gb = 0\n");
  start();

  ASSERT_TRUE(eventually([&] { return has_event(home_.path(), "gc-repack", "repacked big (9 packs)"); }))
      << daemon_->log();
  ASSERT_TRUE(eventually([&] { return has_event(home_.path(), "gc-reap", "reaped 1 idle pool(s)"); }));
  ASSERT_TRUE(eventually([&] { return has_event(home_.path(), "gc-reap", "reaped 1 leftover(s)"); }));
  const std::regex stood(
      R"(stood down: 0 MB reclaimable vs (\d+) MB needed; 1 cache\(s\) still within the age floor)");
  std::smatch m;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : gc_audit(home_.path())) {
      if (e.event == "gc" && std::regex_match(e.detail, m, stood)) return true;
    }
    return false;
  })) << daemon_->log();
  // Needed: the floor less the free space, in MB.
  const std::uint64_t needed = std::stoull(m[1].str());
  EXPECT_LE(needed, 1000000ull * 1024);
  EXPECT_GT(needed, 1000000ull * 1024 - 10ull * 1024 * 1024);
  for (const auto& e : gc_audit(home_.path())) {
    EXPECT_EQ(e.client, "-") << e.event;
    EXPECT_EQ(e.job, "-") << e.event;
    EXPECT_TRUE(e.peer_null && e.air_null) << e.event;
  }
  EXPECT_LT(packs_in(manager_->mirror_path("big")), 3u);
  EXPECT_FALSE(fs::exists(work() / "idle"));
  EXPECT_FALSE(fs::exists(work() / "idle.git"));
  EXPECT_FALSE(fs::exists(work() / "big.shell-1700000000"));
  EXPECT_TRUE(fs::exists(work() / "young" / "target" / "out.o"));
  EXPECT_TRUE(fs::exists(work() / "big" / ".git"));
}

TEST_F(ServeGc, DisabledDoesNothingAndAnUnreadableConfigKeepsTheOneLastLoaded) {
  pool("idle");
  gc_set_mtime_ago(manager_->mirror_path("idle"), 25 * 3600);
  write_text(work() / "idle.shell-1" / "x", "left\n");
  gc_set_mtime_ago(work() / "idle.shell-1", 7 * 3600);
  push_packs("big", 9);
  config("enabled = false\n");
  start();
  let_it_run();
  EXPECT_TRUE(gc_audit(home_.path()).empty());
  EXPECT_TRUE(fs::exists(work() / "idle.git"));
  EXPECT_TRUE(fs::exists(work() / "idle.shell-1"));
  EXPECT_EQ(packs_in(manager_->mirror_path("big")), 9u);

  // A directory in the file's place: the configuration last loaded (gc off) stays in force,
  // never the defaults, which would turn the collector on.
  fs::remove(home_.path() / "config.toml");
  fs::create_directory(home_.path() / "config.toml");
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("config.toml failed to load") != std::string::npos;
  })) << daemon_->log();
  let_it_run();
  EXPECT_TRUE(gc_audit(home_.path()).empty());
  EXPECT_TRUE(fs::exists(work() / "idle.git"));

  // Mended (here to the defaults: enabled, 24 hours), it applies from the next tick.
  fs::remove(home_.path() / "config.toml");
  config("enabled = true\n");
  ASSERT_TRUE(eventually([&] { return has_event(home_.path(), "gc-reap", "reaped 1 idle pool(s)"); }))
      << daemon_->log();
  EXPECT_TRUE(eventually([&] { return has_event(home_.path(), "gc-repack", "repacked big (9 packs)"); }));
  EXPECT_FALSE(fs::exists(work() / "idle.git"));
}

TEST_F(ServeGc, NoRepackWhileAJobRuns) {
  start();
  WireClient c = connect_ready(*daemon_);
  const fs::path done = home_.path() / "done";
  ASSERT_TRUE(c.send(shell_job("long", "while [ ! -e " + q(done) + " ]; do sleep 0.05; done")));
  ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
  push_packs("big", 9);
  let_it_run();
  EXPECT_EQ(packs_in(manager_->mirror_path("big")), 9u);
  EXPECT_FALSE(has_event(home_.path(), "gc-repack", "repacked big (9 packs)"));
  write_text(done, "");
  ASSERT_TRUE(c.find<ctl::JobExit>());
  ASSERT_TRUE(eventually([&] { return has_event(home_.path(), "gc-repack", "repacked big (9 packs)"); }))
      << daemon_->log();
}

TEST_F(ServeGc, CollectsOnlyBelowTheFloorOrOverTheStateCap) {
  pool("old");
  write_text(work() / "old" / "target" / "out.o", "obj\n");
  gc_set_mtime_ago(work() / "old" / "target", 2 * 86400);
  gc_set_mtime_ago(manager_->mirror_path("old"), 2 * 86400);
  // Neither the floor (1 GiB, far below the free space) nor the cap: nothing is collected, and
  // with orphan_after_hours 0 the two-day-old pool is not reaped either.
  config("disk_floor_gb = 1\ndisk_target_gb = 1\norphan_after_hours = 0\nself_cap_gb = 60\n");
  start();
  let_it_run();
  EXPECT_TRUE(gc_audit(home_.path()).empty());
  EXPECT_TRUE(fs::exists(work() / "old" / "target" / "out.o"));
  EXPECT_TRUE(fs::exists(work() / "old.git"));
  EXPECT_EQ(daemon_->stop(), 0);

  // Over a 1 GiB cap: the state directory is measured, and the old cache goes.
  sh("fallocate -l 1200M " + q(home_.path() / "state" / "ballast"));
  config("disk_floor_gb = 1\ndisk_target_gb = 1\norphan_after_hours = 0\nself_cap_gb = 1\n");
  start();
  ASSERT_TRUE(eventually([&] {
    return has_event(home_.path(), "gc", "reclaimed 1 pool(s), 0 young, 0 busy");
  })) << daemon_->log();
  EXPECT_FALSE(fs::exists(work() / "old" / "target"));
  EXPECT_TRUE(fs::exists(work() / "old.git"));
  EXPECT_EQ(daemon_->stop(), 0);
  fs::remove(home_.path() / "state" / "ballast");
}

}  // namespace
}  // namespace merovane::testing
