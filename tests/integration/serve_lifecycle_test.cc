// The daemon's life around its jobs: what a new daemon does with what a killed one left behind,
// and the drain on SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "agent/jobs/spawn.h"
#include "tests/integration/daemon_harness.h"
#include "tests/support/process_group.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ServeLifecycle, SigtermWithoutJobsExitsAtOnceAndNamesTheSender) {
  TempHome home;
  Daemon d(home.path);
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_EQ(d.stop(), 0);
  const std::string log = d.log();
  EXPECT_NE(log.find("SIGTERM: draining - no new jobs, waiting for running ones"), std::string::npos)
      << log;
  const std::string sender = ::getuid() == 0
                                 ? fmt::format("pid {} as root", ::getpid())
                                 : fmt::format("pid {} uid {}", ::getpid(), ::getuid());
  EXPECT_NE(log.find(sender), std::string::npos) << log;
}

TEST(ServeLifecycle, ANewDaemonReapsVerifiedLeftoversAndRecoversFinishedJobs) {
  Subreaper subreaper;
  TempHome home;
  const fs::path jobs = home.path / "state" / "jobs";
  // A job group the killed daemon left running: it ignores SIGTERM, so only the kill ends it.
  pid_t leader = start_group(home.path / "ready", "trap '' TERM; ");
  ASSERT_GT(leader, 0);
  agent::jobs::JobMeta meta;
  meta.job_id = "left";
  meta.argv0 = "cargo";
  meta.client = "laptop";
  meta.started_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  meta.pid = static_cast<std::uint32_t>(leader);
  meta.pgid = leader;
  meta.leader_start = agent::jobs::process_start_identity(leader).value_or("");
  write(jobs / "left" / "meta.json", agent::jobs::job_meta_json(meta));
  // A job that ended while its daemon lived.
  meta.job_id = "done";
  meta.pid = 1;
  meta.pgid = 1;
  write(jobs / "done" / "meta.json", agent::jobs::job_meta_json(meta));
  agent::jobs::ExitRecord exit;
  exit.code = 0;
  exit.wall_ms = 12;
  write(jobs / "done" / "exit.json", agent::jobs::exit_record_json(exit));
  write(jobs / "done" / "out.log", "all green\n");
  // A record that names another job: not believed, so its group is left alone.
  pid_t bystander = start_group(home.path / "ready2");
  ASSERT_GT(bystander, 0);
  meta.job_id = "../..";
  meta.pid = static_cast<std::uint32_t>(bystander);
  meta.pgid = bystander;
  meta.leader_start = agent::jobs::process_start_identity(bystander).value_or("");
  write(jobs / "forged" / "meta.json", agent::jobs::job_meta_json(meta));

  Daemon d(home.path);
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_TRUE(eventually([&] { return group_gone(leader); })) << d.log();
  EXPECT_FALSE(group_gone(bystander));
  EXPECT_EQ(d.stop(), 0);
  const std::string log = d.log();
  auto reaped = log.find("reaping verified leftover job group from a previous daemon");
  auto recovered = log.find("recovered completed results from the previous daemon");
  auto victims = log.find("previous daemon died under running jobs - reattaches get the restart story");
  EXPECT_NE(reaped, std::string::npos) << log;
  ASSERT_NE(recovered, std::string::npos) << log;
  ASSERT_NE(victims, std::string::npos) << log;
  EXPECT_LT(recovered, victims) << log;
  EXPECT_NE(log.find("not trusted"), std::string::npos) << log;
  // A fresh verdict outlives the janitor's first sweep.
  EXPECT_TRUE(fs::exists(home.path / "state" / "jobs" / "done" / "out.log"));
  end_group(bystander);
}

}  // namespace
}  // namespace merovane::testing
