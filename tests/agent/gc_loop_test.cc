// One pass of the gc loop in-process: its period override, and a self-cap collection that skips
// a pool a workspace request holds and says so in the audit log.
#include "agent/serve/gc_loop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agent/workspace/claims.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

namespace fs = std::filesystem;
using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_text;

TEST(GcLoop, PeriodOverride) {
  struct Case {
    std::optional<std::string_view> text;
    std::chrono::milliseconds period;
  };
  // The text must be a plain count of milliseconds as a whole, with a leading plus allowed.
  // Anything else, such as a unit or a minus sign, falls back to the five-minute default, while 0
  // is valid but raised to 100 so that the loop cannot spin.
  const std::vector<Case> cases = {
      {std::nullopt, std::chrono::milliseconds(300000)},
      {"250", std::chrono::milliseconds(250)},
      {"+250", std::chrono::milliseconds(250)},
      {"0", std::chrono::milliseconds(100)},
      {"5s", std::chrono::milliseconds(300000)},
      {"-1", std::chrono::milliseconds(300000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gc_period(c.text), c.period) << c.text.value_or("(unset)");
  }
}

// Sets both times to whole seconds in the past, on a link itself and not on its target. A failed
// assertion returns from this helper only, not from the test that called it.
void gc_loop_age(const fs::path& p, std::int64_t age_s) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age_s;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(GcLoop, OverTheCapAPassSkipsABusyPoolAndAuditsIt) {
  TempDir home;
  core::paths::Paths paths{home.path(), home.path() / "state", home.path() / "logs",
                           home.path() / "run"};
  const fs::path work = paths.state / "work";
  // The two pools are alike in content and age, so the lease taken below is all that sets them
  // apart.
  for (const std::string pool : {"busy", "idle"}) {
    write_text(work / pool / "target" / "out.o", "obj\n");
    fs::create_directories(work / (pool + ".git"));
    // Has to come after the files are made, since creating an entry in a directory renews its
    // modification time.
    gc_loop_age(work / pool / "target", 2 * 86400);
    gc_loop_age(work / (pool + ".git"), 2 * 86400);
  }
  // A 1 GiB cap the state directory is said to exceed; the floor is off.
  write_text(paths.config_toml(),
             "schema = 1\n[gc]\ndisk_floor_gb = 0\norphan_after_hours = 0\nself_cap_gb = 1\n");
  GcInputs in;
  in.paths = paths;
  in.audit = AuditLog{paths.state / "audit.log", std::nullopt, std::nullopt};
  in.gauges = std::make_shared<HostGauges>();
  in.gauges->disk_free.store(std::uint64_t{70} << 20);
  // In KiB: 2 << 20 is 2 GiB, over the 1 GiB cap.
  in.gauges->merovane_kb.store(std::uint64_t{2} << 20);
  in.manager = workspace::WorkspaceManager::create(work, home.path() / "env", 1);
  in.files = std::make_shared<core::state::HomeFiles>(paths);
  // A shared hold is enough to make the pool busy. It must last through the first pass.
  auto held = in.manager->pool_lease("busy")->try_lock_shared();
  ASSERT_TRUE(held);

  run_gc_pass(in);
  const std::string audit = slurp(paths.state / "audit.log");
  EXPECT_NE(audit.find(R"("detail":"reclaimed 1 pool(s), 0 young, 1 busy")"), std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("client":"-","detail")"), std::string::npos) << audit;
  EXPECT_TRUE(fs::exists(work / "busy" / "target" / "out.o"));
  EXPECT_FALSE(fs::exists(work / "idle" / "target"));

  // Under the cap by the gauge: no collection, whatever the pools' age.
  held->release();
  // 1024 KiB is 1 MiB, well under the cap. The busy pool is now free and two days old, so only the
  // gauge keeps it from being collected.
  in.gauges->merovane_kb.store(1024);
  run_gc_pass(in);
  EXPECT_TRUE(fs::exists(work / "busy" / "target" / "out.o"));
  // Compared in full: a pass that collects nothing adds no line.
  EXPECT_EQ(slurp(paths.state / "audit.log"), audit);
}

}  // namespace
}  // namespace merovane::agent::serve
