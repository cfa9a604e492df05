#include "agent/jobs/group_stop.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/jobs/spawn.h"
#include "core/sys/process.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using merovane::testing::eventually;

/// A table on a running runtime, with jobs started under the real shim and a waiter per job that
/// publishes the outcome. Adopts orphans so that the whole group can be seen to end.
class GroupStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(subreaper_.ok());
    tmp_.emplace();
    dir_ = tmp_->path();
    table_ = std::make_shared<JobTable>(MEROVANED_PATH, dir_);
    table_->set_executor(io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& e : entries_) {
      if (e->is_running() && e->process) (void)e->process->signal_group(SIGKILL);
    }
    for (auto& t : waiters_) t.join();
    guard_.reset();
    io_.stop();
    runner_.join();
    reap_group(0);
    tmp_.reset();
  }

  /// Starts `script` under the shim as job `id`; returns once the script touched "$READY".
  std::shared_ptr<JobEntry> start(const std::string& id, const std::string& script) {
    const fs::path ready = dir_ / (id + ".ready");
    SpawnSpec spec{MEROVANED_PATH, {"sh", "-c", script}, dir_, {{"READY", ready.string()}}, "c",
                   std::nullopt};
    auto p = spawn_pipe_job(spec);
    EXPECT_TRUE(p.has_value());
    auto entry = std::make_shared<JobEntry>();
    entry->job_id = id;
    entry->pid = static_cast<std::uint32_t>(p->pid);
    entry->pgid = p->pgid;
    entry->leader_start = p->leader_start;
    entry->process = p->child;
    table_->insert(entry);
    entries_.push_back(entry);
    // As the daemon's waiter: the leader stays unreaped until the outcome is out.
    waiters_.emplace_back([entry] {
      const int status = entry->process->wait(core::sys::Reap::later).value_or(0);
      JobOutcome o;
      if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
      entry->outcome->publish(o);
      EXPECT_TRUE(core::sys::wait_child(*entry->process).has_value());
    });
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    return entry;
  }

  /// Reaps adopted members of `pgid` (any child when 0); true when the group is gone.
  static bool reap_group(pid_t pgid) {
    while (::waitpid(pgid == 0 ? -1 : -pgid, nullptr, WNOHANG) > 0) {
    }
    return pgid != 0 && ::kill(-pgid, 0) != 0 && errno == ESRCH;
  }

  /// True when a process named `comm` runs in group `pgid`. `sh -c` catches SIGINT, and so does
  /// its child until it has exec-ed: a SIGINT is only sure to end the job once `sleep` runs.
  static bool group_runs(pid_t pgid, std::string_view comm) {
    std::error_code ec;
    for (const auto& d : fs::directory_iterator("/proc", ec)) {
      const std::string name = d.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(d.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto open = stat.find('(');
      auto close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid, pgrp;
      rest >> state >> ppid >> pgrp;
      if (pgrp == std::to_string(pgid) && stat.substr(open + 1, close - open - 1) == comm) {
        return true;
      }
    }
    return false;
  }

  static std::optional<std::int32_t> signal_of(const JobEntry& e) {
    auto o = e.outcome->get();
    return o ? o->signal : std::nullopt;
  }

  merovane::testing::Subreaper subreaper_;
  std::optional<merovane::testing::TempDir> tmp_;
  fs::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  std::shared_ptr<JobTable> table_;
  std::vector<std::shared_ptr<JobEntry>> entries_;
  std::vector<std::thread> waiters_;
};

TEST_F(GroupStop, EscalatesOnAJobThatTrapsTermAndLeavesNoProcessOfItsGroup) {
  auto e = start("trap", "trap '' TERM INT; touch \"$READY\"; sleep 30 & wait; sleep 30");
  ASSERT_TRUE(table_->stop_job("trap", SIGTERM, 0));
  EXPECT_EQ(e->state(), JobState::cancelling);
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  EXPECT_EQ(signal_of(*e), SIGKILL);
  // The leader is the waiter's to reap (after the outcome): only then are the group's adopted
  // members this test's, or the test would take the leader from under the waiter.
  ASSERT_TRUE(eventually([&] { return !e->process->owned(); }));
  EXPECT_TRUE(eventually([&] { return reap_group(e->pgid); }));
  EXPECT_FALSE(table_->degraded.load());
  EXPECT_EQ(e->state(), JobState::finished);
}

TEST_F(GroupStop, AJobThatEndsInItsGraceIsNotKilled) {
  auto e = start("polite", "touch \"$READY\"; sleep 30");
  ASSERT_TRUE(eventually([&] { return group_runs(e->pgid, "sleep"); }));
  ASSERT_TRUE(table_->stop_job("polite", SIGINT, 20000));
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  EXPECT_EQ(signal_of(*e), SIGINT);
  std::lock_guard lock(e->stop_mu);
  EXPECT_EQ(e->stop_stage, 1);
}

TEST_F(GroupStop, ASecondRequestKillsAtOnceAndAThirdChangesNothing) {
  auto e = start("stubborn", "trap '' TERM; touch \"$READY\"; while :; do sleep 0.05; done");
  ASSERT_TRUE(table_->stop_job("stubborn", SIGTERM, 600000));
  ASSERT_TRUE(table_->stop_job("stubborn", SIGTERM, 600000));
  {
    std::lock_guard lock(e->stop_mu);
    EXPECT_EQ(e->stop_stage, 2);
  }
  ASSERT_TRUE(table_->stop_job("stubborn", SIGTERM, 600000));
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  EXPECT_EQ(signal_of(*e), SIGKILL);
}

TEST_F(GroupStop, AHugeGraceSaturatesInsteadOfWrappingToNone) {
  // Converted as they came, these wrapped to a negative or overflowing wait: the escalation then
  // went on to SIGTERM at once and a job that only ignores SIGINT died within milliseconds.
  const std::uint64_t graces[] = {UINT64_MAX, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1,
                                  std::uint64_t{1} << 54};
  int n = 0;
  for (std::uint64_t grace : graces) {
    const std::string id = "huge" + std::to_string(n++);
    auto e = start(id, "trap '' INT; touch \"$READY\"; while :; do sleep 0.05; done");
    ASSERT_TRUE(table_->stop_job(id, SIGINT, grace)) << grace;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(e->is_running()) << "grace " << grace << " ended the job";
    {
      std::lock_guard lock(e->stop_mu);
      EXPECT_EQ(e->stop_stage, 1) << grace;
    }
    ASSERT_TRUE(table_->stop_job(id, SIGINT, grace));
    ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
    EXPECT_EQ(signal_of(*e), SIGKILL) << grace;
  }
}

TEST_F(GroupStop, UnknownAndFinishedJobs) {
  EXPECT_FALSE(table_->stop_job("nope", SIGTERM, 10));
  EXPECT_FALSE(table_->stop_with_reason("nope", "why"));
  auto e = start("done", "touch \"$READY\"; exit 4");
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  EXPECT_TRUE(table_->stop_job("done", SIGKILL, 10));
  std::lock_guard lock(e->stop_mu);
  EXPECT_EQ(e->stop_stage, 0);
}

TEST_F(GroupStop, AStopThroughAnEntryReachesThatJobWhateverTheIdNamesNow) {
  // A caller decides on the entry it found; by the time it stops, the id may name a later job
  // put in the table under it. The stop reaches the job decided on, and only that one.
  auto decided = start("again", "touch \"$READY\"; sleep 30");
  fs::remove(dir_ / "again.ready");
  auto later = start("again", "touch \"$READY\"; sleep 30");
  ASSERT_EQ(table_->get("again"), later);
  ASSERT_TRUE(table_->stop_job(decided, SIGKILL, 10));
  ASSERT_TRUE(eventually([&] { return !decided->is_running(); }));
  EXPECT_EQ(signal_of(*decided), SIGKILL);
  EXPECT_TRUE(later->is_running());
  std::lock_guard lock(later->stop_mu);
  EXPECT_EQ(later->stop_stage, 0);
}

TEST_F(GroupStop, StopWithReasonKeepsTheReason) {
  auto e = start("fabric", "touch \"$READY\"; sleep 30");
  ASSERT_TRUE(table_->stop_with_reason("fabric", "fabric service lost"));
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  std::lock_guard lock(e->stop_mu);
  EXPECT_EQ(e->stop_reason, std::optional<std::string>("fabric service lost"));
}

TEST_F(GroupStop, FreezeAndThaw) {
  auto e = start("cool", "touch \"$READY\"; while :; do sleep 0.05; done");
  auto proc_state = [&] {
    std::ifstream in("/proc/" + std::to_string(e->pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  EXPECT_EQ(table_->freeze_all(), 1u);
  EXPECT_EQ(e->state(), JobState::suspended);
  EXPECT_TRUE(eventually([&] { return proc_state() == 'T'; }));
  EXPECT_EQ(table_->thaw_all(), 1u);
  EXPECT_EQ(e->state(), JobState::running);
  EXPECT_TRUE(eventually([&] { return proc_state() != 'T'; }));
  // A frozen job that is cancelled is woken first so that it can act on the signal.
  table_->freeze_all();
  ASSERT_TRUE(table_->stop_job("cool", SIGTERM, 20000));
  ASSERT_TRUE(eventually([&] { return !e->is_running(); }));
  EXPECT_EQ(signal_of(*e), SIGTERM);
}

TEST_F(GroupStop, AGroupThatOutlivesEveryKillMakesTheWorkerDegradedUntilItIsGone) {
  table_->stop_timings = StopTimings{10, 10};
  // An unreaped child of its own group: signals reach it, yet it never goes away by itself, and
  // no waiter publishes its end.
  core::sys::LaunchOptions options;
  options.argv = {"sleep", "1000"};
  options.group = core::sys::ProcessGroup::new_group;
  auto stuck = core::sys::launch(options);
  ASSERT_TRUE(stuck.has_value());
  auto process = std::make_shared<core::sys::Child>(std::move(*stuck));
  const pid_t zombie = process->pid();
  auto entry = std::make_shared<JobEntry>();
  entry->job_id = "stuck";
  entry->pid = static_cast<std::uint32_t>(zombie);
  entry->pgid = zombie;
  entry->leader_start = process_start_identity(zombie).value_or("");
  entry->process = process;
  table_->insert(entry);
  EXPECT_FALSE(table_->unkillable_gone());
  ASSERT_TRUE(table_->stop_job("stuck", SIGKILL, 0));
  ASSERT_TRUE(eventually([&] { return table_->degraded.load(); }));
  auto record = table_->unkillable();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pgid, zombie);
  EXPECT_FALSE(table_->unkillable_gone());
  EXPECT_TRUE(table_->degraded.load());
  // The stop's SIGKILL reached it through its handle: reaping shows it died by that signal.
  auto status = core::sys::wait_child(*process);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(table_->unkillable_gone());
  EXPECT_FALSE(table_->degraded.load());
  EXPECT_FALSE(table_->unkillable().has_value());
  entry->outcome->publish(JobOutcome{});
}

}  // namespace
}  // namespace merovane::agent::jobs
