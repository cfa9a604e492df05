#include "agent/serve/loops.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/jobs/spawn.h"
#include "core/log/capture.h"
#include "core/sync/watch.h"
#include "core/sys/process.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tel = core::telemetry;

using testing::eventually;

/// The daemon's log lines of `cap` as (message, fields).
std::vector<nlohmann::json> serve_lines(const tel::ScopedCapture& cap) {
  std::vector<nlohmann::json> out;
  for (const auto& line : cap.lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("target", "") == "merovaned::serve") out.push_back(j);
  }
  return out;
}

/// The last line of `cap` with `message`.
std::optional<nlohmann::json> find_line(const tel::ScopedCapture& cap, std::string_view message) {
  std::optional<nlohmann::json> found;
  for (auto& j : serve_lines(cap)) {
    if (j.value("message", "") == message) found = j;
  }
  return found;
}

/// A runtime on its own thread for the loops under test.
class Runtime {
 public:
  Runtime() : thread_([this] { io_.run(); }) {}
  ~Runtime() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  /// Runs `task` to its end on the runtime and waits for it.
  void run(asio::awaitable<void> task) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

/// Real process groups standing in for running jobs: a shell leading its group with a sleeping
/// child. Orphaned members are adopted so that they can be reaped.
class JobGroups : public ::testing::Test {
 protected:
  void TearDown() override {
    // The leaders through their handles (which reap them), then what is left of their groups.
    for (auto& p : processes_) {
      (void)p->signal_group(SIGKILL);
      (void)core::sys::wait_child(*p);
    }
    for (pid_t g : groups_) testing::end_group(g);
  }

  /// Starts a group (a shell leading it, with a sleeping child) and enters it into the table as
  /// a running job, as job start does: the entry holds the leader's process handle.
  std::shared_ptr<jobs::JobEntry> start(const std::string& id) {
    const fs::path ready = tree_.path() / (id + ".ready");
    core::sys::LaunchOptions options;
    // The shell marks itself ready with a builtin redirection, not `touch`: a helper process
    // that has made the file but is not yet reaped when the group is frozen stays a zombie,
    // which never reads as stopped.
    options.argv = {"sh", "-c", "sleep 60 & : >'" + ready.string() + "'; wait"};
    options.group = core::sys::ProcessGroup::new_group;
    auto child = core::sys::launch(options);
    EXPECT_TRUE(child.has_value());
    auto process = std::make_shared<core::sys::Child>(std::move(*child));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(ready); }));
    const pid_t pid = process->pid();
    groups_.push_back(pid);
    processes_.push_back(process);
    auto e = std::make_shared<jobs::JobEntry>();
    e->job_id = id;
    e->pid = static_cast<std::uint32_t>(pid);
    e->pgid = pid;
    e->process = process;
    table_->insert(e);
    return e;
  }

  /// Every process of group `pgid`, from /proc.
  static std::vector<pid_t> members(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto& d : fs::directory_iterator("/proc")) {
      const std::string name = d.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (::getpgid(pid) == pgid) out.push_back(pid);
    }
    return out;
  }

  static char run_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  }

  /// True when every member of every group has nice `want`.
  bool all_nice(int want) {
    for (pid_t g : groups_) {
      for (pid_t p : members(g)) {
        errno = 0;
        int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(p));
        if (errno != 0 || nice != want) return false;
      }
    }
    return true;
  }
  bool all_in_state(bool stopped) {
    for (pid_t g : groups_) {
      for (pid_t p : members(g)) {
        if ((run_state(p) == 'T') != stopped) return false;
      }
    }
    return true;
  }

  testing::Subreaper adopt_;
  testing::TempDir tree_;
  std::shared_ptr<jobs::JobTable> table_ =
      std::make_shared<jobs::JobTable>("/exe", tree_.path() / "jobs");
  std::vector<pid_t> groups_;
  std::vector<std::shared_ptr<core::sys::Child>> processes_;
  Runtime rt_;
};

TEST_F(JobGroups, BandStepFreezesThawsAndMovesWholeGroups) {
  start("a");
  start("b");
  ASSERT_EQ(members(groups_[0]).size(), 2u);  // the shell and its sleeping child
  BandMemory memory;
  tel::ScopedCapture cap("trace", /*json=*/true);

  // The machine is idle: jobs get the foreground back.
  rt_.run(band_step(table_, memory, /*budget=*/false, /*suspend=*/false));
  EXPECT_FALSE(table_->background.load());
  EXPECT_TRUE(all_nice(0));
  // A person arrives: every process of every group moves to the background band.
  rt_.run(band_step(table_, memory, true, false));
  EXPECT_TRUE(table_->background.load());
  EXPECT_TRUE(all_nice(19));
  auto flip = find_line(cap, "budget flip: adjusting running jobs' band");
  ASSERT_TRUE(flip);
  EXPECT_EQ((*flip)["jobs"], 2);
  EXPECT_EQ((*flip)["budget"], true);

  // Heat: everything is frozen; a budget change meanwhile is not acted on.
  rt_.run(band_step(table_, memory, false, true));
  EXPECT_TRUE(table_->cooling.load());
  EXPECT_FALSE(table_->background.load());
  EXPECT_TRUE(eventually([&] { return all_in_state(true); }));
  EXPECT_EQ(table_->get("a")->state(), jobs::JobState::suspended);
  EXPECT_TRUE(all_nice(19));
  auto edge = find_line(cap, "thermal edge: jobs frozen/thawed");
  ASSERT_TRUE(edge);
  EXPECT_EQ((*edge)["suspend"], true);
  EXPECT_EQ((*edge)["jobs"], 2);

  // Cooled down: thawed, and the budget change held back during the freeze is acted on now.
  rt_.run(band_step(table_, memory, false, false));
  EXPECT_FALSE(table_->cooling.load());
  EXPECT_TRUE(eventually([&] { return all_in_state(false); }));
  EXPECT_EQ(table_->get("a")->state(), jobs::JobState::running);
  EXPECT_TRUE(all_nice(0));
  EXPECT_FALSE(find_line(cap, "band change incomplete"));
}

TEST_F(JobGroups, AGroupIdBelowOneIsReportedAsIncomplete) {
  auto ghost = std::make_shared<jobs::JobEntry>();
  ghost->job_id = "ghost";  // running, but its group was never known
  table_->insert(ghost);
  BandMemory memory;
  tel::ScopedCapture cap("trace", /*json=*/true);
  rt_.run(band_step(table_, memory, false, false));
  auto line = find_line(cap, "band change incomplete");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["pgid"], 0);
  EXPECT_EQ((*line)["moved"], 0);
  EXPECT_EQ((*line)["failed"], 1);
}

TEST_F(JobGroups, BandWatchFollowsThePresenceChannelAndEndsWithIt) {
  start("w");
  auto initial = presence::initial_presence_state();
  auto [tx, rx] = core::sync::make_watch<presence::PresenceState>(initial);
  std::atomic<bool> ended{false};
  asio::co_spawn(rt_.io(), band_watch(rx, table_), [&ended](std::exception_ptr) { ended = true; });
  auto publish = [&tx = tx, initial](bool demote, bool freeze) {
    presence::PresenceState s = initial;
    s.sampled = true;
    s.verdict.demote = demote;
    s.verdict.freeze = freeze;
    tx.publish(s);
  };
  // Like the sampler, publish once a tick until the watcher has acted.
  auto settles = [&](bool demote, bool freeze, auto cond) {
    return eventually([&] {
      publish(demote, freeze);
      std::this_thread::sleep_for(5ms);
      return cond();
    });
  };
  EXPECT_TRUE(settles(false, true, [&] { return table_->cooling.load() && all_in_state(true); }));
  EXPECT_TRUE(settles(false, false, [&] {
    return !table_->cooling.load() && all_in_state(false) && all_nice(0);
  }));
  EXPECT_TRUE(settles(true, false, [&] { return table_->background.load() && all_nice(19); }));
  EXPECT_FALSE(ended.load());
  { auto gone = std::move(tx); }  // the sampler ends
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(DegradedWatch, ClearsOnceTheUnkillableGroupIsGone) {
  testing::Subreaper adopt;
  // An unreaped child leading its own group: it stays "alive" for signal 0 until reaped.
  core::sys::LaunchOptions options;
  options.argv = {"true"};
  options.group = core::sys::ProcessGroup::new_group;
  auto leader = core::sys::launch(options);
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(leader->wait(core::sys::Reap::later).has_value());
  const pid_t zombie = leader->pid();
  auto table = std::make_shared<jobs::JobTable>("/exe", "/nonexistent");
  table->set_unkillable(jobs::UnkillableGroup{"", zombie, static_cast<std::uint32_t>(zombie)});
  table->degraded = true;
  tel::ScopedCapture cap("trace", /*json=*/true);
  Runtime rt;
  asio::co_spawn(rt.io(), degraded_clear_watch(table, 10ms), asio::detached);
  // With no leader identity on record a live group keeps the worker DEGRADED.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(table->degraded.load());
  EXPECT_FALSE(find_line(cap, "DEGRADED cleared: the unkillable group is gone"));
  ASSERT_TRUE(core::sys::wait_child(*leader).has_value());
  EXPECT_TRUE(eventually([&] { return !table->degraded.load(); }));
  EXPECT_TRUE(eventually(
      [&] { return find_line(cap, "DEGRADED cleared: the unkillable group is gone").has_value(); }));
  EXPECT_FALSE(table->unkillable().has_value());
}

TEST(ProbeLoop, FillsTheHostFiguresAndKeepsWhatAProbeMisses) {
  HostGauges g;
  g.mem_total = 7;
  store_probe(g, host::HostProbe{std::uint64_t{100}, std::nullopt, std::uint64_t{3}, 2u});
  EXPECT_EQ(g.disk_total.load(), 100u);
  EXPECT_EQ(g.mem_total.load(), 7u);
  EXPECT_EQ(g.merovane_kb.load(), 3u);
  EXPECT_EQ(g.cpu_cores.load(), 2u);

  testing::TempDir tree;
  tree.write("state/jobs/j/out.log", std::string(64 * 1024, 'x'));
  auto gauges = std::make_shared<HostGauges>();
  // Made after the runtime: the loop's wait holds a channel of the runtime's, and the loop's
  // frame, which the runtime ends, is then the notifier's last owner.
  Runtime rt;
  auto shrunk = std::make_shared<core::sync::Notifier>();
  asio::co_spawn(rt.io(), probe_loop(tree.path() / "state", gauges, shrunk), asio::detached);
  EXPECT_TRUE(eventually([&] {
    return gauges->disk_total != 0 && gauges->mem_total != 0 && gauges->merovane_kb != 0 &&
           gauges->cpu_cores != 0;
  }));
  EXPECT_GE(gauges->merovane_kb.load(), 64u);
}

TEST(ProbeLoop, MeasuresTheStateFolderAgainAfterASweepShrankIt) {
  // The sweep comes long before the loop's own next tick: the figure follows it all the same.
  testing::TempDir tree;
  tree.write("state/jobs/big/out.log", std::string(4 * 1024 * 1024, 'x'));
  auto gauges = std::make_shared<HostGauges>();
  // Made after the runtime: the loop's wait holds a channel of the runtime's, and the loop's
  // frame, which the runtime ends, is then the notifier's last owner.
  Runtime rt;
  auto shrunk = std::make_shared<core::sync::Notifier>();
  asio::co_spawn(rt.io(), probe_loop(tree.path() / "state", gauges, shrunk, 50ms),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return gauges->merovane_kb.load() >= 4096; }));
  fs::remove_all(tree.path() / "state" / "jobs" / "big");
  shrunk->notify();
  EXPECT_TRUE(eventually([&] { return gauges->merovane_kb.load() < 1024; }))
      << gauges->merovane_kb.load() << " KiB after the sweep";
}

/// A clock that moves only when the test moves it: the loop's waits end when the test says so,
/// and the test sees what the loop waits for.
class HandMovedClock : public SpacingClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point at) override {
    for (;;) {
      const std::uint64_t seen = moved_.version();
      {
        std::lock_guard lock(mu_);
        if (now_ >= at) {
          waiting_for_.reset();
          co_return;
        }
        waiting_for_ = at;
      }
      co_await moved_.wait_change(seen);
    }
  }
  void move_to(std::chrono::steady_clock::time_point t) {
    {
      std::lock_guard lock(mu_);
      now_ = t;
    }
    moved_.notify();
  }
  /// The time a wait of the loop's is parked for; nothing while none is.
  std::optional<std::chrono::steady_clock::time_point> waiting_for() {
    std::lock_guard lock(mu_);
    return waiting_for_;
  }

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point now_{};
  std::optional<std::chrono::steady_clock::time_point> waiting_for_;
  core::sync::Notifier moved_;
};

TEST(ProbeLoop, MeasuresTheFolderAtMostOncePerSpacingHoweverOftenItChanges) {
  testing::TempDir tree;
  const fs::path big = tree.path() / "state" / "jobs" / "big";
  tree.write("state/jobs/big/out.log", std::string(4 * 1024 * 1024, 'x'));
  auto gauges = std::make_shared<HostGauges>();
  // Made after the runtime, as the notifier: the loop's frame, which the runtime ends, holds
  // waits of both.
  Runtime rt;
  auto shrunk = std::make_shared<core::sync::Notifier>();
  auto clock = std::make_shared<HandMovedClock>();
  const auto t0 = clock->now();
  asio::co_spawn(rt.io(), probe_loop(tree.path() / "state", gauges, shrunk, 10s, clock),
                 asio::detached);
  ASSERT_TRUE(eventually([&] { return gauges->merovane_kb.load() >= 4096; }));

  // Fifty changes right after the first walk: the loop waits out the spacing before it walks.
  fs::remove_all(big);
  for (int i = 0; i < 50; ++i) shrunk->notify();
  ASSERT_TRUE(eventually([&] { return clock->waiting_for() || gauges->merovane_kb < 1024; }));
  EXPECT_EQ(clock->waiting_for(), std::optional(t0 + 10s));
  EXPECT_GE(gauges->merovane_kb.load(), 4096u) << "walked again within the spacing";
  // Once it has passed: one walk for all fifty.
  clock->move_to(t0 + 10s);
  ASSERT_TRUE(eventually([&] { return gauges->merovane_kb.load() < 1024; }))
      << gauges->merovane_kb.load() << " KiB";

  // The next change waits for the next spacing.
  tree.write("state/jobs/big/out.log", std::string(4 * 1024 * 1024, 'x'));
  shrunk->notify();
  ASSERT_TRUE(eventually([&] { return clock->waiting_for() || gauges->merovane_kb >= 4096; }));
  EXPECT_EQ(clock->waiting_for(), std::optional(t0 + 20s));
  EXPECT_LT(gauges->merovane_kb.load(), 1024u) << "walked again within the spacing";
  clock->move_to(t0 + 20s);
  EXPECT_TRUE(eventually([&] { return gauges->merovane_kb.load() >= 4096; }));
}

}  // namespace
}  // namespace merovane::agent::serve
