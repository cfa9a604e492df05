// The coordinator program and another build installed over it: it steps aside (exit 0) within
// one round; left alone it keeps running. Its version line carries the build the rollout targets.
#include <signal.h>

#include <gtest/gtest.h>

#include "coord/rollout.h"
#include "core/build.h"
#include "tests/coord/coord_harness.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord::testing {
namespace {

class RolloutBinaryTest : public CoordTest {};

TEST_F(RolloutBinaryTest, TheVersionLineCarriesTheTargetBuild) {
  std::promise<std::optional<std::string>> done;
  auto got = done.get_future();
  asio::co_spawn(rt_.executor(), build_on_disk(COORDINATOR_PATH, std::chrono::seconds(10)),
                 [&done](std::exception_ptr e, std::optional<std::string> v) {
                   done.set_value(e ? std::nullopt : std::move(v));
                 });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), std::string(core::build::build_id_static()));
}

TEST_F(RolloutBinaryTest, AnotherBuildRenamedOverItMakesItStepAside) {
  const fs::path bin = tmp_ / "bin";
  const fs::path home = tmp_ / "h";
  fs::create_directories(bin);
  fs::create_directories(home);
  const fs::path exe = bin / "merovane-coordinator";
  fs::copy_file(COORDINATOR_PATH, exe);
  merovane::testing::StartOptions o;
  o.env = merovane::testing::make_env({{"MEROVANE_HOME", home.string()},
                                       {"MEROVANE_COORD_TEST_TIMING", "fast"},
                                       {"MEROVANE_COORD_ROLLOUT_ROUND_MS", "300"},
                                       {"NO_COLOR", "1"}});
  o.stdout_path = tmp_ / "c.out";
  o.stderr_path = tmp_ / "c.err";
  merovane::testing::OwnedChild coordinator(merovane::testing::start_process({exe.string(), "serve"}, o));
  ASSERT_TRUE(coordinator);
  // Left alone: the first rounds (one at once, then one every 0.3 s) find its own build.
  ASSERT_TRUE(merovane::testing::eventually(
      [&] { return fs::exists(home / "run" / "coord.sock"); }));
  EXPECT_EQ(coordinator.wait(std::chrono::milliseconds(1500)), -1);

  const fs::path next = bin / "next";
  merovane::testing::write_text(next, "#!/bin/sh\necho 'merovane-coordinator 9.9.9+feed'\n");
  fs::permissions(next, fs::perms::owner_all);
  fs::rename(next, exe);
  EXPECT_EQ(coordinator.wait(std::chrono::seconds(30)), 0);
  const std::string out = merovane::testing::slurp(tmp_ / "c.out");
  EXPECT_NE(out.find("a newer mirror is installed on this machine - stepping aside so it takes over"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace merovane::coord::testing
