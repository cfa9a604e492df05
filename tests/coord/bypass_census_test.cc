#include "coord/bypass_census.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/log/capture.h"
#include "core/session/proc_listing.h"
#include "core/state/run_ledger.h"
#include "tests/support/child_body.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/coord/task_io.h"
#include "tests/support/temp_dir.h"

namespace merovane::coord {
namespace {

namespace fs = std::filesystem;
namespace incident = core::incident;
namespace session = core::session;
namespace tel = core::telemetry;

// Build tools in these tests are this program under the tool's name, running this body: it
// sleeps until it is killed. Its flag word starts with "-", so it is never taken for a subcommand.
MEROVANE_CHILD_BODY(sleep_as_a_tool) {
  for (;;) ::pause();
}

// Whether an agent is among the first ancestors of this test program: then every tool it starts
// is, rightly, under an agent.
bool agent_above_this_process() {
  auto id = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 16 && id > 1; ++i) {
    auto row = session::read_process("/proc", id);
    if (!row) return false;
    if (row->comm == "claude" || row->comm == "codex") return true;
    id = row->ppid;
  }
  return false;
}

const std::vector<std::string> kCensusTools = {"cargo", "make", "rustup"};

// A home, and process trees of an agent (or a plain shell) running a tool, ended at the end.
class CensusTree : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.home = dir_ / "home";
    fs::create_directories(paths_.shims_dir());
    fs::create_directories(dir_ / "bin");
    self_ = fs::read_symlink("/proc/self/exe");
  }
  void TearDown() override {
    for (pid_t g : groups_) testing::end_group(g);
  }

  // `parent_name` (a copy of /bin/sh under that name) runs `tool` with `args` in the background
  // and waits. Returns the tool's pid once it runs as the tool, 0 when it did not come up.
  std::uint32_t start_tree(const std::string& parent_name, const fs::path& tool,
                           const std::vector<std::string>& args,
                           const testing::EnvOverrides& env = {}) {
    const fs::path parent = dir_ / "bin" / parent_name;
    if (!fs::exists(parent)) fs::create_symlink("/bin/sh", parent);
    if (!fs::exists(tool)) {
      fs::create_directories(tool.parent_path());
      fs::create_symlink(self_, tool);
    }
    std::vector<std::string> argv = {parent.string(), "-c", "\"$@\" & wait", parent_name,
                                     tool.string(), "--merovane-child-body=sleep_as_a_tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::EnvOverrides overrides = env;
    // Tests may themselves run inside a fleet job: the marker is present only where a case sets it.
    overrides.try_emplace("_MEROVANE_SAFEGUARD", std::nullopt);
    testing::StartOptions options;
    options.env = testing::make_env(overrides);
    options.new_group = true;
    const pid_t leader = testing::start_process(argv, options);
    if (leader <= 0) return 0;
    groups_.push_back(leader);
    std::uint32_t found = 0;
    testing::eventually([&] {
      for (const auto& p : testing::all_processes()) {
        if (p.ppid != leader) continue;
        auto row = session::read_process("/proc", static_cast<std::uint32_t>(p.pid));
        if (row && !row->argv.empty() && row->argv.front() == tool.string() &&
            shim_marker(static_cast<std::uint32_t>(p.pid)) != ShimCheck::kCannotTell) {
          found = static_cast<std::uint32_t>(p.pid);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<incident::RunRecord> round_for(BypassCensus& census, std::uint32_t pid,
                                             std::uint64_t now) {
    const Listing listing = session::list_processes();
    auto recorded = census.round(listing, now, [](std::uint32_t p) { return shim_marker(p); });
    // Other agents on this machine may run real tools: only this test's processes count.
    const std::string own = fmt::format(" pid={}", pid);
    std::erase_if(recorded, [&](const auto& r) { return !r.detail->ends_with(own); });
    return recorded;
  }

  testing::TempDir dir_;
  testing::Subreaper reaper_;
  core::paths::Paths paths_;
  fs::path self_;
  std::vector<pid_t> groups_;
};

TEST_F(CensusTree, AToolUnderClaudeIsRecordedOnce) {
  tel::ScopedCapture cap("merovane_coordinator=trace", /*json=*/true);
  const std::uint32_t pid = start_tree("claude", dir_ / "bin" / "cargo", {"build", "--release"});
  ASSERT_NE(pid, 0u);
  BypassCensus census(paths_, kCensusTools);
  const std::uint64_t now = 1741396500;
  auto recorded = round_for(census, pid, now);
  ASSERT_EQ(recorded.size(), 1u);

  incident::RunRecord expected;
  expected.schema = 1;
  expected.ts = now;
  expected.job_id = fmt::format("bypass-{}-{}", pid, now);
  expected.argv0 = "cargo";
  expected.goal = "build";
  expected.detail = fmt::format("session=claude pid={}", pid);
  expected.worker = "-";
  expected.receipt = proto::jobs::Receipt::from_name("bypass");
  expected.reason = "shim_bypass";
  expected.placed_by = "local";
  expected.wall_ms = 0;
  EXPECT_EQ(recorded.front(), expected);
  auto in_ledger = incident::read_runs_since(paths_, 0);
  EXPECT_NE(std::find(in_ledger.begin(), in_ledger.end(), expected), in_ledger.end());

  int warnings = 0;
  for (const auto& line : cap.lines()) {
    auto j = nlohmann::json::parse(line);
    if (j.value("pid", 0u) != pid) continue;
    ++warnings;
    EXPECT_EQ(j.value("message", ""), "shim bypass: a real tool runs under an agent");
    EXPECT_EQ(j.value("target", ""), "merovane_coordinator");
    EXPECT_EQ(j.value("argv0", ""), "cargo");
    EXPECT_EQ(j.value("session", ""), "claude");
  }
  EXPECT_EQ(warnings, 1) << (cap.lines().empty() ? "" : cap.lines().front());

  // Seen in the next round: nothing new.
  EXPECT_TRUE(round_for(census, pid, now + 15).empty());
  EXPECT_TRUE(census.seen().contains(pid));
}

TEST_F(CensusTree, ShimStartedToolsAndPlainShellsAreNotRecorded) {
  BypassCensus census(paths_, kCensusTools);
  struct Case {
    std::string name;
    std::string parent;
    fs::path tool;
    testing::EnvOverrides env;
    bool examined;  // its environment was looked at
  };
  const Case cases[] = {
      {"marker in the environment", "claude", dir_ / "bin" / "cargo",
       {{"_MEROVANE_SAFEGUARD", "1"}}, true},
      {"started from the shims", "claude", paths_.shims_dir() / "cargo", {}, false},
      {"under a plain shell", "zsh", dir_ / "bin" / "cargo", {}, false},
  };
  for (const auto& c : cases) {
    if (c.parent == "zsh" && agent_above_this_process()) {
      // Every tool started here is then rightly under an agent: the case cannot be made.
      std::fprintf(stderr, "case '%s' left out: this test runs under a coding agent\n",
                   c.name.c_str());
      continue;
    }
    const std::uint32_t pid = start_tree(c.parent, c.tool, {"build"}, c.env);
    ASSERT_NE(pid, 0u) << c.name;
    EXPECT_TRUE(round_for(census, pid, 1000).empty()) << c.name;
    EXPECT_EQ(census.seen().contains(pid), c.examined) << c.name;
  }
}

TEST_F(CensusTree, AFailedListingKeepsSeen) {
  const std::uint32_t pid = start_tree("claude", dir_ / "bin" / "make", {"-j8"});
  ASSERT_NE(pid, 0u);
  BypassCensus census(paths_, kCensusTools);
  auto first = round_for(census, pid, 1000);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first.front().goal);

  const Listing failed = tl::unexpected(std::string("opendir /proc: Permission denied"));
  EXPECT_TRUE(census.round(failed, 1015, [](std::uint32_t) { return ShimCheck::kUnmarked; }).empty());
  EXPECT_TRUE(census.seen().contains(pid));
  EXPECT_TRUE(round_for(census, pid, 1030).empty());

  // A listing read whole without the process forgets it: a process listed again later (its id
  // reused) is examined afresh.
  EXPECT_TRUE(census.round(Listing{}, 1045, [](std::uint32_t) { return ShimCheck::kUnmarked; }).empty());
  EXPECT_FALSE(census.seen().contains(pid));
  EXPECT_EQ(round_for(census, pid, 1060).size(), 1u);
}

TEST(LaunchedByShim, ReadsTheEnvironmentOrCannotTell) {
  auto start = [](const testing::EnvOverrides& env) {
    testing::StartOptions o;
    o.env = testing::make_env(env);
    return testing::start_process({"/bin/sleep", "30"}, o);
  };
  const pid_t plain = start({{"_MEROVANE_SAFEGUARD", std::nullopt}, {"X", "_MEROVANE_SAFEGUARD"}});
  const pid_t marked = start({{"_MEROVANE_SAFEGUARD", "1"}});
  const pid_t empty_marker = start({{"_MEROVANE_SAFEGUARD", ""}});
  ASSERT_GT(plain, 0);
  ASSERT_GT(marked, 0);
  ASSERT_GT(empty_marker, 0);
  auto u = [](pid_t p) { return static_cast<std::uint32_t>(p); };
  // Just past its exec a process's environment reads empty for a moment.
  for (pid_t p : {plain, marked, empty_marker}) {
    ASSERT_TRUE(testing::eventually([&] { return shim_marker(u(p)) != ShimCheck::kCannotTell; }));
  }
  EXPECT_EQ(shim_marker(u(plain)), ShimCheck::kUnmarked);
  EXPECT_FALSE(launched_by_shim(u(plain)));
  EXPECT_EQ(shim_marker(u(marked)), ShimCheck::kMarked);
  EXPECT_TRUE(launched_by_shim(u(marked)));
  EXPECT_EQ(shim_marker(u(empty_marker)), ShimCheck::kMarked);

  // Ended but not reaped (a zombie's environment reads empty), then reaped: cannot tell.
  ::kill(plain, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(plain), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(shim_marker(u(plain)), ShimCheck::kCannotTell);
  EXPECT_TRUE(launched_by_shim(u(plain)));
  ::waitpid(plain, nullptr, 0);
  EXPECT_EQ(shim_marker(u(plain)), ShimCheck::kCannotTell);
  EXPECT_TRUE(launched_by_shim(u(plain)));

  for (pid_t p : {marked, empty_marker}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(BypassCensusTask, LoadsToolsOnceAndRunsRoundsAfterEachPeriod) {
  testing::TempDir dir;
  core::paths::Paths paths;
  paths.home = dir.path();
  dir.write("config.toml", "schema = 1\n[shim]\ntools = [\"ninja\"]\n");
  const std::vector<session::ProcRow> rows = {
      {42, 1, "claude", "claude", {}},
      {4242, 42, "cargo", "cargo build", {}},
      {4243, 42, "ninja", "ninja -j4 all", {}},
  };
  int listed = 0;
  CensusOptions options;
  options.period = std::chrono::milliseconds(1);
  options.rounds = 3;
  options.now = [] { return std::uint64_t{1741396500}; };
  options.list = [&] {
    ++listed;
    return Listing(rows);
  };
  options.check = [](std::uint32_t) { return ShimCheck::kUnmarked; };
  asio::io_context& io = testing_io::task_loop();
  asio::co_spawn(io, bypass_census(paths, options), asio::detached);
  io.run();
  EXPECT_EQ(listed, 3);
  auto runs = incident::read_runs_since(paths, 0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].job_id, "bypass-4243-1741396500");
  EXPECT_EQ(runs[0].argv0, "ninja");
  EXPECT_EQ(runs[0].goal, "all");

  // Without a readable configuration: the default tools.
  EXPECT_EQ(BypassCensus::configured_tools(paths), std::vector<std::string>{"ninja"});
  dir.write("config.toml", "[shim\n");
  EXPECT_EQ(BypassCensus::configured_tools(paths), kCensusTools);
  dir.write("config.toml", "schema = 1\n[shim]\ntools = []\n");
  EXPECT_TRUE(BypassCensus::configured_tools(paths).empty());
}

TEST(BypassCensusRound, ACandidateThatCannotBeToldIsAskedAgain) {
  testing::TempDir dir;
  core::paths::Paths paths;
  paths.home = dir.path();
  const Listing rows = std::vector<session::ProcRow>{{42, 1, "claude", "claude", {}},
                                                      {4242, 42, "cargo", "cargo test", {}}};
  BypassCensus census(paths, kCensusTools);
  EXPECT_TRUE(census.round(rows, 10, [](std::uint32_t) { return ShimCheck::kCannotTell; }).empty());
  EXPECT_FALSE(census.seen().contains(4242));
  auto recorded = census.round(rows, 25, [](std::uint32_t) { return ShimCheck::kUnmarked; });
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].job_id, "bypass-4242-25");
  EXPECT_EQ(recorded[0].goal, "test");
  EXPECT_TRUE(census.round(rows, 40, [](std::uint32_t) { return ShimCheck::kUnmarked; }).empty());
}

}  // namespace
}  // namespace merovane::coord
